// The record a log listener receives for every record of the process's
// logging core. Subscribe with Server::listen_for_log_events.
//
// A plain value: copy it freely and keep it as long as wanted.
#pragma once

#include "orv/in_veltra/Export.hpp"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/function.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace orv::in_veltra {

struct KYZOR_EXPORT LogEventInfo {
  // The record's line number from the logging core; 0 when absent.
  std::uint64_t line_id = 0;
  // The severity's name ("statistics", "trace", "debug", "information",
  // "warning", "error", "out", "err", "profile"; "unknown" for any other
  // value); empty when the record has no severity.
  std::string severity;
  // The record's time; not-a-date-time when absent.
  boost::posix_time::ptime timestamp;
  // The message text; empty when absent.
  std::string message;
  // The logger's attributes; empty when absent.
  std::map<std::string, std::string> attributes;
};

// A log listener. It runs on the thread that logs, one record at a time
// across all threads. It may log itself. What it throws is caught and
// logged once (see Server::listen_for_log_events).
using LogListener = boost::function<void(const LogEventInfo&)>;

}  // namespace orv::in_veltra
