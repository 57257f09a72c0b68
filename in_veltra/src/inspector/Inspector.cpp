#include "inspector/Inspector.hpp"

#include "detail/HttpServicePolicy.hpp"
#include "inspector/InspectorJson.hpp"
#include "inspector/InspectorRoutes.hpp"

#include "json/serialize.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <utility>

namespace orv::in_veltra::detail {
namespace {

namespace request_broker = orv::master::request_broker;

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

std::shared_ptr<Inspector> Inspector::make(boost::shared_ptr<ComponentRegistry> registry,
                                           boost::shared_ptr<LogEventSignal> log_events,
                                           boost::shared_ptr<const CallAdmission> admission) {
  auto inspector = std::make_shared<Inspector>(std::move(registry), std::move(log_events), std::move(admission));
  inspector->apply();
  return inspector;
}

std::shared_ptr<ServerExtension> Inspector::make_extension(const Context& context) {
  return make(context.registry, context.log_events, context.admission);
}

Inspector::Inspector(boost::shared_ptr<ComponentRegistry> registry, boost::shared_ptr<LogEventSignal> log_events,
                     boost::shared_ptr<const CallAdmission> admission)
    : registry_(std::move(registry)), log_events_(std::move(log_events)), admission_(std::move(admission)) {}

Inspector::~Inspector() {
  streams_.end_all();
  const std::lock_guard lock(subscription_mutex_);
  log_connection_.disconnect();
}

void Inspector::set_enabled(bool enable) {
  {
    const std::lock_guard lock(settings_mutex_);
    enable_setting_ = enable;
  }
  apply();
}

void Inspector::set_history_limits(std::size_t count, std::size_t bytes) {
  {
    const std::lock_guard lock(settings_mutex_);
    count_setting_ = count;
    byte_setting_ = bytes;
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
  history_.clear();
  apply();
}

InspectorSettings Inspector::settings() const {
  const std::lock_guard lock(settings_mutex_);
  InspectorSettings s;
  s.enabled = enabled();
  s.history = history_.keeps();
  s.history_count = history_.count_limit();
  s.history_bytes = history_.byte_limit();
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
  history_.set_limits(keep ? count : 0, keep ? bytes : 0);
  enabled_ = on;
  if (!on) streams_.end_all();
  apply_log_subscription();
}

void Inspector::apply_log_subscription() {
  const std::lock_guard lock(subscription_mutex_);
  const bool wanted = enabled() && streams_.count() > 0;
  if (wanted && !log_connection_.connected()) {
    log_connection_ = log_events_->connect([weak = weak_from_this()](const LogEventInfo& event) {
      if (const auto self = weak.lock()) self->on_log_event(event);
    });
  } else if (!wanted) {
    log_connection_.disconnect();
  }
}

void Inspector::accepted(const RequestTrace& trace) noexcept {
  history_.accepted();
  if (streams_.count() == 0) return;
  try {
    publish_trace("accepted", trace, boost::none);
  } catch (...) {
    // Out of memory: the pages miss this event; the request goes on.
  }
}

void Inspector::started(const RequestTrace& trace) noexcept {
  try {
    publish_trace("start", trace, boost::none);
  } catch (...) {
  }
}

void Inspector::recorded(const RequestTrace& trace) noexcept {
  // Neither counted as accepted nor to be counted now.
  if (!trace.tap_accepted && !enabled()) return;
  try {
    const bool kept = history_.recorded(trace, enabled());
    if (streams_.count() == 0 || !enabled()) return;
    const RequestRecord& record = trace.record;
    if (record.request_id) {
      publish_trace("done", trace, kept ? history_.find(*record.request_id) : boost::none);
      return;
    }
    // Refused before it had a number: no row of its own.
    json::Object root;
    root["number"] = json::Value(json::Null{});
    root["component"] = json::Value(record.component);
    root["function"] = json::Value(record.function);
    root["method"] = json::Value(record.method);
    root["target"] = json::Value(record.target);
    root["status"] = json::Value(record.status);
    root["code"] = json::Value(record.error_code);
    root["message"] = json::Value(record.error_message);
    root["reason"] = json::Value(record.reason);
    publish("refused", json::serialize(json::Value(std::move(root))));
  } catch (...) {
    // Out of memory: the inspector misses this record.
  }
}

RequestCounters Inspector::counters() const {
  RequestCounters counters = history_.counters();
  if (admission_) {
    const QueueStatus queue = admission_->status();
    counters.waiting_for_host = queue.calls;
    counters.bytes_buffered = queue.body_bytes;
  }
  return counters;
}

void Inspector::on_log_event(const LogEventInfo& event) {
  if (streams_.count() == 0) {
    apply_log_subscription();
    return;
  }
  publish("log", json::serialize(log_json(event)));
}

void Inspector::publish_trace(std::string_view type, const RequestTrace& trace,
                              const boost::optional<KeptRequest>& kept) {
  const bool over = type == "done";
  publish(type, json::serialize(kept ? record_summary_json(*kept, true) : trace_summary_json(trace, over)));
}

void Inspector::publish(std::string_view type, std::string_view data) {
  if (streams_.publish(type, data) == 0) apply_log_subscription();
}

void Inspector::add_stream(const boost::intrusive_ptr<request_broker::LocalExchange>& exchange) {
  exchange->begin_stream({200, "text/event-stream", {}, InspectorRoutes::stream_headers()},
                         {InspectorRoutes::heartbeat_interval, ": heartbeat\n\n"});
  exchange->write("retry: 2000\n\n" + EventStreams::event_text(
                                          "hello", json::serialize(status_json(counters(), stream_count() + 1))));
  streams_.add(exchange);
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
