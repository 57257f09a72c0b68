#include "detail/LogEventListenerSink.hpp"

#include "orv/logging/attributes.hpp"
#include "orv/logging/logger.hpp"
#include "orv/logging/severity_level.hpp"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <algorithm>

namespace orv::in_veltra::detail {
namespace {

using Frontend = boost::log::sinks::synchronous_sink<LogEventListenerSink>;

// The process's sink, registered once (default filter replaced by "any
// function wants records", no exception handler) and never removed.
const boost::shared_ptr<LogEventListenerSink>& process_sink() {
  static const boost::shared_ptr<LogEventListenerSink> sink = [] {
    auto backend = boost::make_shared<LogEventListenerSink>();
    auto frontend = boost::make_shared<Frontend>(backend);
    // The frontend owns both the filter and the backend.
    frontend->set_filter(
        [backend = backend.get()](const boost::log::attribute_value_set&) { return backend->wanted(); });
    boost::log::core::get()->add_sink(frontend);
    // Code that builds a record's text asks this before it does.
    orv::logging::add_record_interest([backend] { return backend->wanted(); });
    return backend;
  }();
  return sink;
}

}  // namespace

LogEventInfo LogEventListenerSink::to_log_event_info(const boost::log::record_view& record) {
  namespace keywords = orv::logging::keywords;
  LogEventInfo info;
  if (auto line_id = record[keywords::line_id]) info.line_id = *line_id;
  if (auto severity = record[keywords::severity]) info.severity = orv::logging::severity_name(*severity);
  if (auto timestamp = record[keywords::timestamp]) info.timestamp = *timestamp;
  if (auto attributes = record[keywords::logger_attribute_map]) {
    if (*attributes) info.attributes = **attributes;
  }
  if (auto message = record[boost::log::expressions::smessage]) info.message = *message;
  return info;
}

std::shared_ptr<const LogEventListenerSink::Forwardings> LogEventListenerSink::snapshot() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return forwardings_;
}

void LogEventListenerSink::consume(const boost::log::record_view& record) {
  const std::shared_ptr<const Forwardings> forwardings = snapshot();
  if (forwardings->empty()) return;
  const LogEventInfo info = to_log_event_info(record);
  for (const auto& forwarding : *forwardings) {
    // One server's failure (its listeners are guarded, so only memory)
    // must not keep the record from the others.
    try {
      forwarding->function(info);
    } catch (...) {
    }
  }
}

bool LogEventListenerSink::wanted() const {
  const std::shared_ptr<const Forwardings> forwardings = snapshot();
  return std::any_of(forwardings->begin(), forwardings->end(),
                     [](const auto& forwarding) { return forwarding->wanted.empty() || forwarding->wanted(); });
}

void LogEventListenerSink::add(std::shared_ptr<const Forwarding> forwarding) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto next = std::make_shared<Forwardings>(*forwardings_);
  next->push_back(std::move(forwarding));
  forwardings_ = std::move(next);
}

void LogEventListenerSink::remove(const Forwarding* forwarding) noexcept {
  try {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto next = std::make_shared<Forwardings>(*forwardings_);
    next->erase(std::remove_if(next->begin(), next->end(), [&](const auto& f) { return f.get() == forwarding; }),
                next->end());
    forwardings_ = std::move(next);
  } catch (...) {
    // Out of memory while copying: the function stays registered, and the
    // server's lifetime gate keeps it from reaching any listener.
  }
}

LogForwarding::LogForwarding(LogEventListenerSink::function_type function, boost::function<bool()> wanted)
    : sink_(process_sink()) {
  auto forwarding = std::make_shared<const LogEventListenerSink::Forwarding>(
      LogEventListenerSink::Forwarding{std::move(function), std::move(wanted)});
  forwarding_ = forwarding.get();
  sink_->add(std::move(forwarding));
}

LogForwarding::~LogForwarding() { sink_->remove(forwarding_); }

}  // namespace orv::in_veltra::detail
