// The severities of log records, carried by every record as the "Severity"
// attribute. The numbers are stable: log sinks map them to names.
#pragma once

#include <iosfwd>

namespace orv::logging {

enum severity_level : int {
  statistics = 0,
  trace = 1,
  debug = 2,
  information = 3,
  warning = 4,
  error = 5,
  out = 6,
  err = 7,
  profile = 8,
};

// The severity's name ("statistics" ... "profile"); "unknown" for a value
// outside 0..8. Thread-safe.
const char* severity_name(severity_level level) noexcept;

// Writes severity_name(level).
std::ostream& operator<<(std::ostream& os, severity_level level);

}  // namespace orv::logging
