// The inspector of one server: watches its requests (through the broker's
// factories, and as the observer of the request events) into a
// RequestHistory, streams request events and log records to the connected
// pages (EventStreams), and serves the page and the /_/ routes through
// InspectorRoutes.
//
// Cost: while it is off, nothing is wrapped, watched or subscribed. While
// it is on, each request gets a wrapper whose record notes its steps (a
// few clock readings, no lock) and, with the history on, copies its body
// and keeps a reference to its answer; its answer copies the record into a
// slot of the history's ring under one lock. As the observer of the
// request events it sees the inputs and outputs without their being
// copied, and notes their classes and sizes. No JSON is made unless a page
// is connected or asks; log records are listened for only while a page is
// connected. Nothing on the request path waits for a page: events are
// queued per stream and dropped when a stream is full.
//
// Ownership: made by the server and shared with its brokers; it holds the
// registry, the log signal it listens to and the server's queue account.
// The history and the streams are in an InspectorCore that the watched
// requests share, so that they report without touching the inspector.
// Thread safety: every operation may be called from any thread; the
// settings are guarded by settings_mutex_, the subscriptions by
// subscription_mutex_.
#pragma once

#include "detail/CallAdmission.hpp"
#include "detail/ComponentRegistry.hpp"
#include "detail/EventSignals.hpp"
#include "detail/EventStreams.hpp"
#include "detail/RequestDiagnostics.hpp"
#include "detail/RequestHistory.hpp"
#include "orv/master/request_broker/LocalExchange.hpp"
#include "orv/master/request_broker/RequestBroker.hpp"

#include <boost/optional/optional.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv::in_veltra::detail {

// What the inspector's routes show of the server and of the settings.
struct InspectorSettings {
  bool enabled = false;
  bool history = false;  // records are kept
  std::size_t history_count = 0;
  std::size_t history_bytes = 0;
  std::uint16_t port = 0;
  bool cors = false;
  // The host names served beside the loopback ones (KYZOR_ALLOWED_HOSTS),
  // as given: a replay's Origin may name them.
  std::vector<std::string> allowed_hosts;
};

// Starts a request as the broker's start_request_impl does (admitted in
// the same step as every call), on the service's I/O thread, and returns
// its number (for replays). The request's record shares `kept_body`, the
// body the history keeps for the request replayed.
using RequestStarter = std::function<std::uint64_t(
    const std::string& component, const std::string& function, std::size_t length,
    const std::string& content_type, const orv::master::request_broker::request_handler_type& handler,
    const CapturedBytes* kept_body)>;

class Inspector;
class WatchedRequest;

// What the watched requests report to. Shared with them: a request that
// outlives its inspector reports into something that nobody reads any
// more.
struct InspectorCore {
  RequestHistory history;
  EventStreams streams;
  // The inspector, for the events of the streams (only while any is
  // connected). Set once, before any request is watched.
  std::weak_ptr<Inspector> inspector;
};

class Inspector : public std::enable_shared_from_this<Inspector> {
 public:
  // An inspector with the default settings (on, as for a loopback address,
  // until listening() says otherwise). `admission` is the server's account
  // of the calls it holds, whose figures the status shows (none: 0).
  static std::shared_ptr<Inspector> make(boost::shared_ptr<ComponentRegistry> registry,
                                         boost::shared_ptr<LogEventSignal> log_events,
                                         boost::shared_ptr<const CallAdmission> admission);
  Inspector(boost::shared_ptr<ComponentRegistry> registry, boost::shared_ptr<LogEventSignal> log_events,
            boost::shared_ptr<const CallAdmission> admission);
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;
  // Ends the streams, cancels the log subscription and drops the history.
  ~Inspector();

  // Server::set_inspector: on or off whatever the listening address.
  void set_enabled(bool enable);
  // Server::set_history_limits.
  void set_history_limits(std::size_t count, std::size_t bytes);
  bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

  // A start made its HTTP service, listening on `address` (as the
  // environment reports it; empty: unknown, taken as loopback) and `port`,
  // serving `allowed_hosts` beside the loopback names. Settles the
  // settings that were left to the address, and drops the previous
  // start's records (its numbers begin again at 0).
  void listening(const std::string& address, std::uint16_t port, bool cors,
                 std::vector<std::string> allowed_hosts = {});

  // The broker accepted request `number`: while the inspector is on, the
  // watch through which the broker wraps the request's factory and event
  // function (null while it is off). A replay's record keeps `kept_body`
  // (the replayed request's, `length` bytes) when the history keeps
  // bodies, and copies none of what arrives.
  std::shared_ptr<WatchedRequest> watch(std::uint64_t number, const std::string& component,
                                        const std::string& function, const std::string& content_type,
                                        std::size_t length, const CapturedBytes* kept_body = nullptr);
  // The broker refused a request before it had a request object.
  void refused(const RefusedRequest& refusal);

  // The broker's local routes, while the inspector is on: GET and HEAD on
  // the page and under /_/, POST on a replay (see InspectorRoutes::takes).
  bool takes(std::string_view method, std::string_view target) const;
  void serve(const boost::intrusive_ptr<orv::master::request_broker::LocalExchange>& exchange,
             const RequestStarter& start_request);

  // For the routes.
  InspectorSettings settings() const;
  RequestHistory& history() noexcept { return core_->history; }
  // The history's counters with the queue's figures: what GET /_/status
  // shows.
  RequestCounters counters() const;
  std::size_t stream_count() const noexcept { return core_->streams.count(); }
  const ComponentRegistry& registry() const noexcept { return *registry_; }
  // Sends the stream's head and adds it to the streams.
  void add_stream(const boost::intrusive_ptr<orv::master::request_broker::LocalExchange>& exchange);

  // Sends the record as it is now to the streams, as an event of `type`.
  void publish_record(std::string_view type, const RequestRecord& record);

 private:
  // Recomputes the settings in force and subscribes or cancels the log
  // listener to match.
  void apply();
  void apply_log_subscription();
  void on_log_event(const LogEventInfo& event);
  void publish(std::string_view type, std::string_view data);

  const boost::shared_ptr<ComponentRegistry> registry_;
  const boost::shared_ptr<LogEventSignal> log_events_;
  const boost::shared_ptr<const CallAdmission> admission_;
  const std::shared_ptr<InspectorCore> core_;
  std::atomic<bool> enabled_{false};

  mutable std::mutex settings_mutex_;
  boost::optional<bool> enable_setting_;  // guarded by settings_mutex_: set_enabled's
  std::size_t count_setting_ = RequestHistory::default_count_limit;  // guarded by settings_mutex_
  std::size_t byte_setting_ = RequestHistory::default_byte_limit;    // guarded by settings_mutex_
  bool limits_set_ = false;    // guarded by settings_mutex_: set_history_limits was called
  bool loopback_ = true;       // guarded by settings_mutex_
  std::uint16_t port_ = 0;     // guarded by settings_mutex_
  bool cors_ = false;          // guarded by settings_mutex_
  std::vector<std::string> allowed_hosts_;  // guarded by settings_mutex_

  std::mutex subscription_mutex_;
  boost::signals2::connection log_connection_;  // guarded by subscription_mutex_
};

}  // namespace orv::in_veltra::detail
