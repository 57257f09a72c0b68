// The I/O service a framework service runs on, with the logger and name
// that go with it. The HTTP service runs all its handlers on this
// io_service; whoever owns the io_service runs it on exactly one thread.
//
// Ownership: borrows the io_service (it outlives the context and every
// service made with it); keeps a copy of the logger. Thread safety: the
// context does not change after construction; read it from any thread.
#pragma once

#include "orv/logging/logger.hpp"

#include <boost/asio/io_service.hpp>

#include <string>

namespace orv::service {

class io_service_context {
 public:
  io_service_context(boost::asio::io_service& io_service, const orv::logging::logger& logger,
                     std::string name);

  boost::asio::io_service& get_io_service() const noexcept { return io_service_; }
  const orv::logging::logger& logger() const noexcept { return logger_; }
  const std::string& name() const noexcept { return name_; }

 private:
  boost::asio::io_service& io_service_;
  orv::logging::logger logger_;
  std::string name_;
};

}  // namespace orv::service
