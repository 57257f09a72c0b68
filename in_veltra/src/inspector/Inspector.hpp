// The inspector of one server: a consumer of the server's request records
// (as its RecordTap) that keeps the last ones in a RequestHistory, streams
// the requests as they are accepted, begin and end, and the log records,
// to the connected pages (EventStreams), and serves the page and the /_/
// routes through the server's local-request hook (as its LocalRoutes,
// with InspectorRoutes).
//
// Cost: while it is off, it wants no records: nothing is made for it. While
// it is on, each request gets a record (see RequestRecorder), and, with
// the history on, a copy of its body and a reference to its answer, with
// its inputs and outputs noted by class and size; the record is copied
// into a slot of the history's ring under one lock. No JSON is made unless
// a page is connected or asks; log records are listened for only while a
// page is connected. Nothing on the request path waits for a page: events
// are queued per stream and dropped when a stream is full.
//
// Ownership: made with the server (as its extension) and shared with its
// brokers and its recorder; it holds the registry, the log signal it
// listens to and the server's queue account.
// Thread safety: every operation may be called from any thread; the
// settings are guarded by settings_mutex_, the subscriptions by
// subscription_mutex_.
#pragma once

#include "detail/CallAdmission.hpp"
#include "detail/ComponentRegistry.hpp"
#include "detail/EventSignals.hpp"
#include "inspector/EventStreams.hpp"
#include "inspector/RequestHistory.hpp"
#include "detail/ServerExtension.hpp"
#include "orv/master/request_broker/LocalExchange.hpp"

#include <boost/optional/optional.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>

namespace orv::in_veltra::detail {

// What the inspector's routes show of the server and of the settings.
struct InspectorSettings {
  bool enabled = false;
  bool history = false;  // requests are kept
  std::size_t history_count = 0;
  std::size_t history_bytes = 0;
  std::uint16_t port = 0;
  bool cors = false;
  // The host names served beside the loopback ones (KYZOR_ALLOWED_HOSTS),
  // as given: a replay's Origin may name them.
  std::vector<std::string> allowed_hosts;
};

class Inspector : public ServerExtension, public std::enable_shared_from_this<Inspector> {
 public:
  // An inspector with the default settings (on, as for a loopback address,
  // until listening() says otherwise). `admission` is the server's account
  // of the calls it holds, whose figures the status shows (none: 0).
  static std::shared_ptr<Inspector> make(boost::shared_ptr<ComponentRegistry> registry,
                                         boost::shared_ptr<LogEventSignal> log_events,
                                         boost::shared_ptr<const CallAdmission> admission);
  // The same, as a server's extension (ServerExtension::Factory).
  static std::shared_ptr<ServerExtension> make_extension(const Context& context);

  Inspector(boost::shared_ptr<ComponentRegistry> registry, boost::shared_ptr<LogEventSignal> log_events,
            boost::shared_ptr<const CallAdmission> admission);
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;
  // Ends the streams and cancels the log subscription.
  ~Inspector() override;

  // Server::set_inspector: on or off whatever the listening address.
  void set_enabled(bool enable);
  // Server::set_history_limits.
  void set_history_limits(std::size_t count, std::size_t bytes);
  bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

  // A start made its HTTP service: settles the settings that were left to
  // the address (empty: unknown, taken as loopback), and drops the
  // previous start's requests (its numbers begin again at 0).
  void listening(const std::string& address, std::uint16_t port, bool cors,
                 std::vector<std::string> allowed_hosts = {}) override;

  // The local routes: the page and everything under /_/ (the latter
  // whether the inspector is on or not, so that no call reaches a
  // component there).
  bool takes(std::string_view method, std::string_view target) const override;
  void serve(const boost::intrusive_ptr<orv::master::request_broker::LocalExchange>& exchange,
             const RequestStarter& start_request) override;

  // The record tap: records while on; content while the history is on;
  // steps while a page is connected.
  bool wants_records() const noexcept override { return enabled(); }
  bool wants_content() const noexcept override { return history_.keeps(); }
  bool wants_body(std::size_t body_bytes) const noexcept override { return history_.keeps_body(body_bytes); }
  bool wants_steps() const noexcept override { return enabled() && streams_.count() > 0; }
  void accepted(const RequestTrace& trace) noexcept override;
  void started(const RequestTrace& trace) noexcept override;
  void recorded(const RequestTrace& trace) noexcept override;

  // For the routes.
  InspectorSettings settings() const;
  RequestHistory& history() noexcept { return history_; }
  // The history's counters with the queue's figures: what GET /_/status
  // shows.
  RequestCounters counters() const;
  std::size_t stream_count() const noexcept { return streams_.count(); }
  const ComponentRegistry& registry() const noexcept { return *registry_; }
  // Sends the stream's head and adds it to the streams.
  void add_stream(const boost::intrusive_ptr<orv::master::request_broker::LocalExchange>& exchange);

 private:
  // Recomputes the settings in force and subscribes or cancels the log
  // listener to match.
  void apply();
  void apply_log_subscription();
  void on_log_event(const LogEventInfo& event);
  // Sends the request as it is now to the streams, as an event of `type`.
  void publish_trace(std::string_view type, const RequestTrace& trace, const boost::optional<KeptRequest>& kept);
  void publish(std::string_view type, std::string_view data);

  const boost::shared_ptr<ComponentRegistry> registry_;
  const boost::shared_ptr<LogEventSignal> log_events_;
  const boost::shared_ptr<const CallAdmission> admission_;
  RequestHistory history_;
  EventStreams streams_;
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
