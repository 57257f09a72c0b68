// Throws an exception with its throw location (function, source file,
// line) attached through Boost.Exception, so that the framework's
// diagnostics name where a refusal came from. The thrown object derives
// from both the given exception and boost::exception and is clone-enabled
// for boost::current_exception.
#pragma once

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

namespace orv::in_veltra::detail {

template <class E>
[[noreturn]] void throw_with_location(const E& e, const char* function, const char* file, int line) {
  throw boost::enable_current_exception(boost::enable_error_info(e) << boost::throw_function(function)
                                                                    << boost::throw_file(file)
                                                                    << boost::throw_line(line));
}

}  // namespace orv::in_veltra::detail
