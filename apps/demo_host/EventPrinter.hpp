// Prints the server's request and log events as one readable line each, the
// way the demo host shows them to its user. Listeners run on the server's
// threads; the printer serialises its lines with a mutex.
#pragma once

#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"

#include <iosfwd>
#include <mutex>
#include <string>

namespace kyzor::demo {

class EventPrinter {
 public:
  explicit EventPrinter(std::ostream& out) : out_(out) {}

  void print_request(const orv::in_veltra::RequestEvent& event);
  void print_log(const orv::in_veltra::LogEventInfo& event);
  // Prints one line of the program's own.
  void print_line(const std::string& line);

 private:
  std::mutex mutex_;
  std::ostream& out_;  // guarded by mutex_
};

}  // namespace kyzor::demo
