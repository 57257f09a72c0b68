#include "detail/LogEventListenerSink.hpp"

#include "orv/logging/attributes.hpp"
#include "orv/logging/severity_level.hpp"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/smart_ptr/make_shared.hpp>

namespace orv::in_veltra::detail {

LogEventListenerSink::LogEventListenerSink(function_type function) : function_(std::move(function)) {}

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

void LogEventListenerSink::consume(const boost::log::record_view& record) {
  function_(to_log_event_info(record));
}

boost::shared_ptr<LogEventListenerFrontend> make_log_event_listener_sink(
    LogEventListenerSink::function_type function) {
  return boost::make_shared<LogEventListenerFrontend>(boost::make_shared<LogEventListenerSink>(std::move(function)));
}

boost::shared_ptr<LogEventListenerFrontend> make_log_event_listener_sink(
    LogEventListenerSink::function_type function, boost::function<bool()> wanted) {
  auto frontend = make_log_event_listener_sink(std::move(function));
  frontend->set_filter([wanted = std::move(wanted)](const boost::log::attribute_value_set&) { return wanted(); });
  return frontend;
}

}  // namespace orv::in_veltra::detail
