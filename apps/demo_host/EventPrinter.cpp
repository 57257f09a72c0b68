#include "demo_host/EventPrinter.hpp"

#include "hyarray/hyArray.hpp"

#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/variant/get.hpp>

#include <ostream>
#include <sstream>

namespace kyzor::demo {
namespace {

std::string describe(const hyArray* a) {
  if (a == nullptr) return "unset";
  std::ostringstream s;
  if (hyIsSparse(a)) s << "sparse ";
  if (hyIsComplex(a)) s << "complex ";
  s << hyGetClassName(a) << ' ';
  const std::size_t n = hyGetNumberOfDimensions(a);
  const std::size_t* dims = hyGetDimensions(a);
  for (std::size_t i = 0; i < n; ++i) s << (i ? "x" : "") << dims[i];
  return s.str();
}

// Log messages may span lines (a start failure's diagnostic information
// does); each event stays one line.
std::string one_line(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      line += " | ";
    } else {
      line += c;
    }
  }
  while (line.size() >= 3 && line.compare(line.size() - 3, 3, " | ") == 0) line.resize(line.size() - 3);
  return line;
}

template <class Arrays>
std::string describe_all(const Arrays& arrays) {
  std::string text;
  for (const auto& a : arrays) text += (text.empty() ? "" : ", ") + describe(a.get());
  return text.empty() ? "none" : text;
}

}  // namespace

void EventPrinter::print_request(const orv::in_veltra::RequestEvent& event) {
  std::ostringstream line;
  if (const auto* start = boost::get<orv::in_veltra::RequestStartInfo>(&event)) {
    std::string component = "?";
    try {
      component = start->component_entry.get_definition().working_directory ? "demo_paths" : "demo";
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mutex_);
      started_.insert(start->request_id);
    }
    line << "request " << start->request_id << " start: " << component << '/' << start->function_name
         << " nargout=" << start->nargout << " inputs: " << describe_all(start->inputs);
  } else if (const auto* done = boost::get<orv::in_veltra::RequestDoneInfo>(&event)) {
    line << "request " << done->request_id << " done: ";
    bool started = false;
    {
      std::lock_guard lock(mutex_);
      started = started_.erase(done->request_id) != 0;
    }
    if (done->cancelled_by_client) {
      // The answer went nowhere; what the call ended with matters less.
      line << (started ? "cancelled while it ran: the client went away, its answer is dropped"
                       : "cancelled before it ran: the client went away");
    } else if (done->error) {
      line << "error \"" << done->error->message << '"';
      if (!done->error->identifier.empty()) line << " (" << done->error->identifier << ')';
      for (const auto& frame : done->error->stack) {
        line << " at " << frame.name << " (" << frame.file << ':' << frame.line << ')';
      }
    } else if (!started) {
      // No start event: the body or one of its inputs could not be read,
      // so the function never ran and the client got an error code.
      line << "refused: the request could not be read, no call was made";
    } else {
      line << "outputs: " << describe_all(done->outputs);
    }
  }
  print_line(line.str());
}

void EventPrinter::print_log(const orv::in_veltra::LogEventInfo& event) {
  std::ostringstream line;
  line << "log " << event.line_id << ' ' << event.timestamp << " [" << event.severity << "] "
       << one_line(event.message);
  print_line(line.str());
}

void EventPrinter::print_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  out_ << line << std::endl;
}

}  // namespace kyzor::demo
