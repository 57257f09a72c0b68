/*
 * Gathers an I/O service, a logger and a name into one context; the name is moved into place.
 */
#include "orv/service/io_service_context.hpp"

#include <utility>

namespace orv::service {

io_service_context::io_service_context(boost::asio::io_service& io_service, const orv::logging::logger& logger,
                                       std::string name)
    : io_service_(io_service), logger_(logger), name_(std::move(name)) {}

}  // namespace orv::service
