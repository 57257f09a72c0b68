// Throws exceptions with a throw location (function, source file, line)
// attached through Boost.Exception, for the refusals whose diagnostics name
// where they came from.
//
// Those locations are part of what the library reports: the host shows
// them with the error and tools that read the reports match on them. They
// are therefore fixed values, written out once as a ThrowLocation beside
// the code that throws, and not taken from __FILE__ and __LINE__, which
// would change whenever the code around the throw moves.
#pragma once

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

namespace orv::util {

struct ThrowLocation {
  const char* function;
  const char* file;
  int line;
};

// Throws `e` with `where` attached. The thrown object derives from both
// E and boost::exception and is clone-enabled for boost::current_exception.
template <class E>
[[noreturn]] void throw_at(const E& e, const ThrowLocation& where) {
  throw boost::enable_current_exception(boost::enable_error_info(e) << boost::throw_function(where.function)
                                                                    << boost::throw_file(where.file)
                                                                    << boost::throw_line(where.line));
}

}  // namespace orv::util
