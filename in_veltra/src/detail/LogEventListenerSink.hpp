// The log sink through which a server forwards every record of the
// process's logging core to its log listeners, as LogEventInfo.
//
// Ownership: the backend holds the function that emits on the server's
// log-event signal (and keeps that signal alive). The server keeps the sink
// registered with the logging core until it is destroyed.
// Thread safety: records are consumed on the thread that logs them, one at
// a time, under the frontend's recursive mutex; a listener that logs on its
// own thread re-enters the sink for its own record.
#pragma once

#include "orv/in_veltra/LogEventInfo.hpp"

#include <boost/function.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

namespace orv::in_veltra::detail {

class LogEventListenerSink
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  using function_type = boost::function<void(const LogEventInfo&)>;

  explicit LogEventListenerSink(function_type function);

  // Turns `record` into a LogEventInfo (fields that the record lacks, or
  // carries with another value type, keep their empty values) and calls the
  // function with it.
  // Throws what the function throws.
  void consume(const boost::log::record_view& record);

  // The record as listeners see it.
  static LogEventInfo to_log_event_info(const boost::log::record_view& record);

 private:
  function_type function_;
};

using LogEventListenerFrontend = boost::log::sinks::synchronous_sink<LogEventListenerSink>;

// A synchronous frontend (default filter, no exception handler) around a
// new backend calling `function`.
boost::shared_ptr<LogEventListenerFrontend> make_log_event_listener_sink(
    LogEventListenerSink::function_type function);

// The same, taking only records logged while `wanted` returns true (the
// server's: while a log listener is subscribed). A record taken by nobody is
// then not built at all; skipping it is the same as handing it to no
// listener at that moment.
boost::shared_ptr<LogEventListenerFrontend> make_log_event_listener_sink(
    LogEventListenerSink::function_type function, boost::function<bool()> wanted);

}  // namespace orv::in_veltra::detail
