// Prints the server's request and log events as one readable line each, the
// way the demo host shows them to its user. Listeners run on the server's
// threads; the printer serialises its lines with a mutex.
#pragma once

#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <set>
#include <string>

namespace kyzor::demo {

class EventPrinter {
 public:
  explicit EventPrinter(std::ostream& out) : out_(out) {}

  // A start prints the request's number, component, function, nargout and
  // the inputs' classes and sizes; a done prints the outputs, or the host
  // error with its stack. A done that follows no start belongs to a request
  // whose body could not be read (the client got an error code and no call
  // was made); it prints as refused. A request whose client went away
  // prints as cancelled, before or while its call ran.
  void print_request(const orv::in_veltra::RequestEvent& event);
  // Prints the record on one line; line breaks in the message become " | ".
  void print_log(const orv::in_veltra::LogEventInfo& event);
  // Prints one line of the program's own.
  void print_line(const std::string& line);

 private:
  std::mutex mutex_;
  std::ostream& out_;  // guarded by mutex_
  // Requests whose start event was printed and whose done event was not.
  std::set<std::uint64_t> started_;  // guarded by mutex_
};

}  // namespace kyzor::demo
