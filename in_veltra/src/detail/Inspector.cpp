/*
 * Turns stored settings into an inspector that is on or off, and turns requests, refusals and log
 * records into events for connected pages. Each setter stores its value under settings_mutex_ and
 * then calls apply(), which works out what is in force and passes it to the history, the streams
 * and the log subscription. Events go through publish(), and are serialized only after a check
 * that a stream is connected, except in publish_record(), whose callers decide. The log
 * subscription is looked at again whenever the settings or the streams may have changed.
 */
#include "detail/Inspector.hpp"

#include "detail/HttpServicePolicy.hpp"
#include "detail/WatchedRequest.hpp"
#include "detail/InspectorJson.hpp"
#include "detail/InspectorRoutes.hpp"

#include "json/serialize.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <utility>

namespace orv::in_veltra::detail {
namespace {

namespace request_broker = orv::master::request_broker;

// Attributes go into an object keyed by name, so of two with the same name the last value stays.
// The time text carries no zone of its own; the added "Z" marks it as UTC, as in
// 2024-01-02T03:04:05Z. An unset timestamp becomes null.
json::Value log_json(const LogEventInfo& event) {
  json::Object attributes;
  for (const auto& [name, value] : event.attributes) attributes[name] = json::Value(value);
  json::Object root;
  root["line_id"] = json::Value(event.line_id);
  root["severity"] = json::Value(event.severity);
  root["time"] = event.timestamp.is_not_a_date_time()
                     ? json::Value(json::Null{})
                     : json::Value(boost::posix_time::to_iso_extended_string(event.timestamp) + "Z");
  root["message"] = json::Value(event.message);
  root["attributes"] = json::Value(std::move(attributes));
  return json::Value(std::move(root));
}

}  // namespace

// The weak pointer in the core and the first apply() need an inspector already owned by a shared
// pointer, so they happen here and not in the constructor. Until apply() runs, enabled_ is false.
std::shared_ptr<Inspector> Inspector::make(boost::shared_ptr<ComponentRegistry> registry,
                                           boost::shared_ptr<LogEventSignal> log_events,
                                           boost::shared_ptr<const CallAdmission> admission) {
  auto inspector = std::make_shared<Inspector>(std::move(registry), std::move(log_events), std::move(admission));
  inspector->core_->inspector = inspector;
  inspector->apply();
  return inspector;
}

Inspector::Inspector(boost::shared_ptr<ComponentRegistry> registry, boost::shared_ptr<LogEventSignal> log_events,
                     boost::shared_ptr<const CallAdmission> admission)
    : registry_(std::move(registry)),
      log_events_(std::move(log_events)),
      admission_(std::move(admission)),
      core_(std::make_shared<InspectorCore>()) {}

Inspector::~Inspector() {
  core_->streams.end_all();
  // Requests still under way keep the core; what they report is kept no
  // more.
  core_->history.set_limits(0, 0);
  const std::lock_guard lock(subscription_mutex_);
  log_connection_.disconnect();
}

void Inspector::set_enabled(bool enable) {
  {
    const std::lock_guard lock(settings_mutex_);
    enable_setting_ = enable;
  }
  // Called after the block has released settings_mutex_, which apply() locks itself; the mutex is
  // not recursive.
  apply();
}

void Inspector::set_history_limits(std::size_t count, std::size_t bytes) {
  {
    const std::lock_guard lock(settings_mutex_);
    count_setting_ = count;
    byte_setting_ = bytes;
    // Remembered apart from the numbers, since on an address other than loopback the history is
    // kept only once limits were asked for, even if they equal the defaults.
    limits_set_ = true;
  }
  apply();
}

void Inspector::listening(const std::string& address, std::uint16_t port, bool cors,
                          std::vector<std::string> allowed_hosts) {
  {
    const std::lock_guard lock(settings_mutex_);
    loopback_ = is_loopback_text(address);
    port_ = port;
    cors_ = cors;
    allowed_hosts_ = std::move(allowed_hosts);
  }
  core_->history.clear();
  apply();
}

InspectorSettings Inspector::settings() const {
  const std::lock_guard lock(settings_mutex_);
  InspectorSettings s;
  s.enabled = enabled();
  // These three come from the history itself, to which apply() hands 0 and 0 while nothing is to
  // be kept, and not from count_setting_ and byte_setting_.
  s.history = core_->history.keeps();
  s.history_count = core_->history.count_limit();
  s.history_bytes = core_->history.byte_limit();
  s.port = port_;
  s.cors = cors_;
  s.allowed_hosts = allowed_hosts_;
  return s;
}

void Inspector::apply() {
  bool on = false;
  bool keep = false;
  std::size_t count = 0;
  std::size_t bytes = 0;
  {
    const std::lock_guard lock(settings_mutex_);
    on = enable_setting_.value_or(loopback_);
    keep = on && (loopback_ || limits_set_);
    count = count_setting_;
    bytes = byte_setting_;
  }
  core_->history.set_limits(keep ? count : 0, keep ? bytes : 0);
  // Stored before the subscription is settled, because apply_log_subscription() reads it through
  // enabled().
  enabled_ = on;
  if (!on) core_->streams.end_all();
  apply_log_subscription();
}

// May be called at any time and repeatedly: it compares what is wanted with the connection's
// state, so a second call neither connects a second listener nor harms a connection already cut.
void Inspector::apply_log_subscription() {
  const std::lock_guard lock(subscription_mutex_);
  const bool wanted = enabled() && core_->streams.count() > 0;
  if (wanted && !log_connection_.connected()) {
    // The slot holds a weak pointer because the inspector owns the signal: a shared one would form
    // a cycle and keep both alive. Locking it keeps the inspector alive for the length of one
    // event.
    log_connection_ = log_events_->connect([weak = weak_from_this()](const LogEventInfo& event) {
      if (const auto self = weak.lock()) self->on_log_event(event);
    });
  } else if (!wanted) {
    log_connection_.disconnect();
  }
}

std::shared_ptr<WatchedRequest> Inspector::watch(std::uint64_t number, const std::string& component,
                                                 const std::string& function, const std::string& content_type,
                                                 std::size_t length, const CapturedBytes* kept_body) {
  if (!enabled()) return nullptr;
  auto watch = std::make_shared<WatchedRequest>(core_);
  RequestRecord& record = watch->record;
  record.number = number;
  record.component = component;
  record.function = function;
  record.content_type = lasting_content_type(content_type);
  record.body_bytes = length;
  record.accepted_time = std::chrono::system_clock::now();
  record.accepted = RequestRecord::clock::now();
  // Comes before copy_body is read below, as nothing in this function sets that mark, and before
  // the event, which shows the record through the history.
  core_->history.accept(record);
  // A replay: its body is the history's already; nothing more is copied.
  if (kept_body != nullptr && record.copy_body && kept_body->size == length) record.body = *kept_body;
  if (core_->streams.count() > 0) publish_record("accepted", record);
  return watch;
}

void Inspector::refused(const RefusedRequest& refusal) {
  // Counted even when no page is connected; only the event below depends on one.
  core_->history.refused();
  if (core_->streams.count() == 0) return;
  json::Object root;
  root["number"] = refusal.number ? json::Value(*refusal.number) : json::Value(json::Null{});
  root["component"] = json::Value(refusal.component);
  root["function"] = json::Value(refusal.function);
  root["code"] = json::Value(refusal.code);
  root["reason"] = json::Value(refusal.reason);
  publish("refused", json::serialize(json::Value(std::move(root))));
}

RequestCounters Inspector::counters() const {
  RequestCounters counters = core_->history.counters();
  if (admission_) {
    const QueueStatus queue = admission_->status();
    counters.waiting_for_host = queue.calls;
    counters.bytes_buffered = queue.body_bytes;
  }
  return counters;
}

void Inspector::on_log_event(const LogEventInfo& event) {
  // The last page may have gone since the listener was connected; the first log record after that
  // cancels the subscription instead of being serialized for nobody.
  if (core_->streams.count() == 0) {
    apply_log_subscription();
    return;
  }
  publish("log", json::serialize(log_json(event)));
}

void Inspector::publish_record(std::string_view type, const RequestRecord& record) {
  publish(type, json::serialize(record_summary_json(core_->history.snapshot(record))));
}

void Inspector::publish(std::string_view type, std::string_view data) {
  if (core_->streams.publish(type, data) == 0) apply_log_subscription();
}

void Inspector::add_stream(const boost::intrusive_ptr<request_broker::LocalExchange>& exchange) {
  // A line that begins with a colon is a comment in an event stream, so the heartbeat keeps
  // traffic flowing without raising an event in the page. The retry field sent next sets the
  // browser's wait before reconnecting to 2000 ms.
  exchange->begin_stream({200, "text/event-stream", {}, InspectorRoutes::stream_headers()},
                         {InspectorRoutes::heartbeat_interval, ": heartbeat\n\n"});
  exchange->write("retry: 2000\n\n" + EventStreams::event_text(
                                          "hello", json::serialize(status_json(counters(), stream_count() + 1))));
  // Added only after the hello is written, so that no published event can come before it. That is
  // why the hello counts one stream more than stream_count(): with two pages connected, the third
  // is told 3. The subscription follows last, as it needs a count above 0.
  core_->streams.add(exchange);
  apply_log_subscription();
}

bool Inspector::takes(std::string_view method, std::string_view target) const {
  return InspectorRoutes::takes(enabled(), method, target);
}

void Inspector::serve(const boost::intrusive_ptr<request_broker::LocalExchange>& exchange,
                      const RequestStarter& start_request) {
  InspectorRoutes(*this, start_request).serve(exchange);
}

}  // namespace orv::in_veltra::detail
