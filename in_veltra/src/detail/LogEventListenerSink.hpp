// The log sink through which servers forward every record of the process's
// logging core to their log listeners, as LogEventInfo.
//
// One sink serves the whole process: it is registered with the logging core
// when the first server is made and stays registered until the process
// ends, and each server adds its forwarding function to it for as long as
// the server exists. A sink per server would be destroyed by whichever
// thread let go of it last, which may be one that the logging core was
// still feeding a record when the server went.
//
// Ownership: the sink holds the functions of the servers registered; a
// LogForwarding keeps one of them there. Thread safety: records are
// consumed on the thread that logs them, one at a time across the process,
// under the frontend's recursive mutex; a listener that logs on its own
// thread re-enters the sink for its own record. Forwardings are added and
// removed from any thread, also while records are consumed.
#pragma once

#include "orv/in_veltra/LogEventInfo.hpp"

#include <boost/function.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace orv::in_veltra::detail {

class LogEventListenerSink
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
 public:
  using function_type = boost::function<void(const LogEventInfo&)>;

  // One registered function, with the test of whether it wants records at
  // all (a server's: whether a log listener is subscribed).
  struct Forwarding {
    function_type function;
    boost::function<bool()> wanted;
  };

  // Turns `record` into a LogEventInfo (fields that the record lacks, or
  // carries with another value type, keep their empty values) and calls
  // each registered function with it, in the order they were added. What a
  // function throws is dropped, so that the others still get the record.
  void consume(const boost::log::record_view& record);

  // Whether any registered function wants records now. A record that
  // nobody wants is then not built at all; skipping it is the same as
  // handing it to no listener at that moment.
  bool wanted() const;

  // The record as listeners see it.
  static LogEventInfo to_log_event_info(const boost::log::record_view& record);

  void add(std::shared_ptr<const Forwarding> forwarding);
  void remove(const Forwarding* forwarding) noexcept;

 private:
  using Forwardings = std::vector<std::shared_ptr<const Forwarding>>;

  std::shared_ptr<const Forwardings> snapshot() const;

  mutable std::mutex mutex_;
  // Replaced, never changed, so that consume works on a copy of the handle.
  std::shared_ptr<const Forwardings> forwardings_ = std::make_shared<Forwardings>();  // guarded by mutex_
};

// Keeps one function registered with the process's sink (registering the
// sink with the logging core first, if no server did yet) until it is
// destroyed. A record that is being consumed when the forwarding goes may
// still reach the function; the server's lifetime gate stops that.
class LogForwarding {
 public:
  // Throws: what the logging core throws when adding the sink;
  // std::bad_alloc.
  LogForwarding(LogEventListenerSink::function_type function, boost::function<bool()> wanted);
  LogForwarding(const LogForwarding&) = delete;
  LogForwarding& operator=(const LogForwarding&) = delete;
  ~LogForwarding();

 private:
  boost::shared_ptr<LogEventListenerSink> sink_;
  const LogEventListenerSink::Forwarding* forwarding_;
};

}  // namespace orv::in_veltra::detail
