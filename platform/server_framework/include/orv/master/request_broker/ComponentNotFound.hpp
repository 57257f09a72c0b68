// The exception a request broker throws from start_request_impl when the
// named component is not registered. The HTTP service answers it with 404.
#pragma once

#include "orv/master/request_broker/error_code.hpp"

#include <boost/system/system_error.hpp>

namespace orv::master::request_broker {

// A boost::system::system_error with error_code::component_not_found() and
// an empty message (what() is the code's text alone).
class ComponentNotFound : public boost::system::system_error {
 public:
  ComponentNotFound();
};

}  // namespace orv::master::request_broker
