// Throws an exception with its throw location (function, source file,
// line) attached through Boost.Exception, so that the framework's
// diagnostics name where a refusal came from. The thrown object derives
// from both the given exception and boost::exception and is clone-enabled
// for boost::current_exception.
#pragma once

#include "orv/master/request_broker/ErrorReason.hpp"

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <string>

namespace orv::in_veltra::detail {

// `reason`, when not empty, is attached as the refusal's
// request_broker::error_reason, for the answer's body.
template <class E>
[[noreturn]] void throw_with_location(const E& e, const char* function, const char* file, int line,
                                      const std::string& reason = {}) {
  auto located = boost::enable_error_info(e) << boost::throw_function(function) << boost::throw_file(file)
                                             << boost::throw_line(line);
  if (!reason.empty()) located << orv::master::request_broker::error_reason(reason);
  throw boost::enable_current_exception(located);
}

}  // namespace orv::in_veltra::detail
