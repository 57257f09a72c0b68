/*
 * Code that catches boost::system::system_error can read the failure from code().
 */
#include "orv/master/request_broker/ComponentNotFound.hpp"

namespace orv::master::request_broker {

ComponentNotFound::ComponentNotFound() : boost::system::system_error(error_code::component_not_found()) {}

}  // namespace orv::master::request_broker
