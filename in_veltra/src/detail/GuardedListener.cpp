#include "detail/GuardedListener.hpp"

#include <boost/variant/get.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace orv::in_veltra::detail {
namespace {

// A count, not a flag: when one listener runs inside another on the same thread (1, 2, back to 1),
// the end of the inner one leaves the thread marked.
thread_local int listener_depth = 0;
// Set while this thread logs the failure of a log listener: that record
// goes to the log listeners too, and one that fails on it again is not
// reported a second time.
thread_local bool reporting_log_failure = false;

class ListenerScope {
 public:
  ListenerScope() noexcept { ++listener_depth; }
  ListenerScope(const ListenerScope&) = delete;
  ListenerScope& operator=(const ListenerScope&) = delete;
  ~ListenerScope() { --listener_depth; }
};

// What the current exception says of itself.
std::string current_failure() {
  // Rethrows the exception in flight to learn its type, so call this only from a catch block; with
  // none in flight, the throw would end the process.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

std::string event_name(const RequestEvent& event) {
  if (const auto* start = boost::get<RequestStartInfo>(&event)) {
    return "the request-start event of request " + std::to_string(start->request_id);
  }
  return "the request-done event of request " + std::to_string(boost::get<RequestDoneInfo>(event).request_id);
}

}  // namespace

bool in_listener() noexcept { return listener_depth > 0; }

namespace {

std::string event_name(const RequestRecord& record) {
  return record.request_id ? "the record of request " + std::to_string(*record.request_id) : "a request's record";
}

// `listener` guarded; what it throws on a value is logged as thrown by a
// `kind` listener on event_name(value).
template <class Listener>
Listener guarded(Listener listener, std::shared_ptr<orv::logging::logger> logger, const char* kind) {
  if (listener.empty()) throw std::invalid_argument("listener must not be empty");
  return [listener = std::move(listener), logger = std::move(logger), kind](const auto& value) {
    try {
      const ListenerScope scope;
      listener(value);
    } catch (...) {
      try {
        logger->log(orv::logging::error,
                    std::string("A ") + kind + " listener threw on " + event_name(value) + ": " + current_failure());
      } catch (...) {
      }
    }
  };
}

}  // namespace

RequestListener guard_request_listener(RequestListener listener, std::shared_ptr<orv::logging::logger> logger) {
  return guarded(std::move(listener), std::move(logger), "request");
}

RecordListener guard_record_listener(RecordListener listener, std::shared_ptr<orv::logging::logger> logger) {
  return guarded(std::move(listener), std::move(logger), "record");
}

LogListener guard_log_listener(LogListener listener, std::shared_ptr<orv::logging::logger> logger) {
  if (listener.empty()) throw std::invalid_argument("listener must not be empty");
  return [listener = std::move(listener), logger = std::move(logger)](const LogEventInfo& info) {
    try {
      const ListenerScope scope;
      listener(info);
    } catch (...) {
      // Returns without clearing the flag, which belongs to the outer report still in progress on
      // this thread.
      if (reporting_log_failure) return;
      try {
        const std::string text =
            "A log listener threw on log record " + std::to_string(info.line_id) + ": " + current_failure();
        reporting_log_failure = true;
        logger->log(orv::logging::error, text);
      } catch (...) {
      }
      // Reached after a throwing log call too, so a later failure on this thread is reported
      // again.
      reporting_log_failure = false;
    }
  };
}

}  // namespace orv::in_veltra::detail
