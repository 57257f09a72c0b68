/*
 * Turns the inspector's structs into JSON trees, using small helpers for optional text, array
 * summaries, errors and times. The request forms are layered: trace_summary_json makes the common
 * part, record_summary_json applies it to a kept request, and record_json adds the bodies, or the
 * notes on them, to that same object. Absent optionals come out as null rather than as missing
 * keys, but an answer that is neither held nor noted gets no entry. Callers receive a json::Value
 * and serialize it themselves.
 */
#include "inspector/InspectorJson.hpp"

#include "inspector/BodyView.hpp"

#include "hyarray/hyArray.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <string_view>
#include <vector>

#ifndef KYZOR_VERSION_STRING
// Used when the build defines no version; components_json sends it as "version".
#define KYZOR_VERSION_STRING "0.0.0.0"
#endif

namespace orv::in_veltra::detail {
namespace {

constexpr std::string_view protobuf_type = "application/x-google-protobuf";

json::Value text_or_null(const boost::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(json::Null{});
}

json::Value summaries_json(const ArraySummaries& arrays) {
  json::Array list;
  for (const ArraySummary& a : arrays) {
    // The size lists rows and columns first, then the further dimensions: 2 rows, 3 columns and
    // more_dimensions {4} give [2, 3, 4].
    json::Array size{json::Value(a.rows), json::Value(a.columns)};
    for (std::size_t d : a.more_dimensions) size.push_back(json::Value(d));
    json::Object item;
    item["class"] = json::Value(hyGetClassNameOf(static_cast<hyClassID>(a.class_id)));
    item["size"] = json::Value(std::move(size));
    item["complex"] = json::Value(a.complex);
    item["sparse"] = json::Value(a.sparse);
    list.push_back(json::Value(std::move(item)));
  }
  return json::Value(std::move(list));
}

json::Value error_json(const ErrorInfo& error) {
  json::Array stack;
  for (const auto& frame : error.stack) {
    json::Object f;
    f["file"] = json::Value(frame.file);
    f["name"] = json::Value(frame.name);
    f["line"] = json::Value(frame.line);
    stack.push_back(json::Value(std::move(f)));
  }
  json::Object e;
  e["identifier"] = json::Value(error.identifier);
  e["message"] = json::Value(error.message);
  e["stack"] = json::Value(std::move(stack));
  return json::Value(std::move(e));
}

// `span` in milliseconds.
json::Value milliseconds(std::chrono::nanoseconds span) {
  // A double with a milli period keeps the fraction: 1,500,000 ns gives 1.5, where a cast to whole
  // milliseconds would give 1.
  return json::Value(std::chrono::duration<double, std::milli>(span).count());
}

// "2026-12-24T16:58:26.123Z".
std::string iso_time(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Seconds and milliseconds are cut from the same time point so that they agree: 1500 ms after
  // the epoch gives 1 and 500, hence "1970-01-01T00:00:01.500Z".
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  std::tm fields{};
  // gmtime_r fills the caller's struct, so calls from several threads share no buffer as they
  // would with gmtime. The fields are UTC, which the closing Z states.
  gmtime_r(&seconds, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  char millis_text[8];
  // The padding matters: 7 ms must read ".007Z", since ".7Z" would mean 700 ms.
  std::snprintf(millis_text, sizeof millis_text, ".%03dZ", static_cast<int>(millis));
  return std::string(text) + millis_text;
}

std::string bytes_of(const orv::master::request_broker::Response& response) {
  std::string bytes;
  bytes.reserve(response.body_size());
  // A response body may lie in several pieces; they are joined in order because the decoder and
  // the JSON string both take one contiguous range.
  for (const auto& piece : response.body()) bytes.append(static_cast<const char*>(piece.data()), piece.size());
  return bytes;
}

// Puts `bytes` into `view` as "<name>_view" (protobuf, decoded) or
// "<name>_text".
void add_body(json::Object& view, const std::string& name, std::string_view content_type,
              std::string_view bytes, json::Value (*decode)(std::string_view)) {
  // The match is exact: any other content type, even this one with parameters after it, goes out
  // as text.
  if (content_type != protobuf_type) {
    view[name + "_text"] = json::Value(std::string(bytes));
    return;
  }
  try {
    view[name + "_view"] = decode(bytes);
  } catch (const std::exception& e) {
    // A body that does not decode becomes a note under its own key, so the rest of the record is
    // still shown.
    view[name + "_note"] = json::Value(std::string("not shown: ") + e.what());
  }
}

}  // namespace

json::Value components_json(const ComponentRegistry& registry, const InspectorSettings& settings) {
  struct Component {
    std::string name;
    ComponentDefinition definition;
  };
  std::vector<Component> components;
  // Names and definitions are copied out during the walk, because the sort below needs the whole
  // list; the order of the result then does not depend on the registry's.
  for_each_component(registry, [&](const std::string& name, const ComponentDefinition& definition) {
    components.push_back({name, definition});
  });
  std::sort(components.begin(), components.end(),
            [](const Component& a, const Component& b) { return a.name < b.name; });
  json::Array list;
  for (const Component& c : components) {
    json::Array functions;
    for (const std::string& f : c.definition.functions) functions.push_back(json::Value(f));
    // Null tells a component without a path from one whose path is an empty list, which gives [].
    json::Value path{json::Null{}};
    if (c.definition.path) {
      json::Array entries;
      for (const std::string& p : *c.definition.path) entries.push_back(json::Value(p));
      path = json::Value(std::move(entries));
    }
    json::Object item;
    item["name"] = json::Value(c.name);
    item["functions"] = json::Value(std::move(functions));
    item["working_directory"] = text_or_null(c.definition.working_directory);
    item["path"] = std::move(path);
    list.push_back(json::Value(std::move(item)));
  }
  json::Object history;
  history["on"] = json::Value(settings.history);
  history["requests"] = json::Value(settings.history_count);
  history["bytes"] = json::Value(settings.history_bytes);
  json::Object root;
  root["version"] = json::Value(KYZOR_VERSION_STRING);
  root["port"] = json::Value(settings.port);
  root["cors"] = json::Value(settings.cors);
  root["history"] = json::Value(std::move(history));
  root["components"] = json::Value(std::move(list));
  return json::Value(std::move(root));
}

json::Value status_json(const RequestCounters& counters, std::size_t streams) {
  json::Object root;
  root["answered"] = json::Value(counters.answered);
  root["failed"] = json::Value(counters.failed);
  root["refused"] = json::Value(counters.refused);
  root["cancelled"] = json::Value(counters.cancelled);
  root["stopped"] = json::Value(counters.stopped);
  root["in_flight"] = json::Value(counters.in_flight);
  root["waiting_for_host"] = json::Value(counters.waiting_for_host);
  root["bytes_buffered"] = json::Value(counters.bytes_buffered);
  root["history_requests"] = json::Value(counters.history_requests);
  root["history_bytes"] = json::Value(counters.history_bytes);
  // The number of connected pages is passed beside the counters, because RequestCounters does not
  // hold it.
  root["streams"] = json::Value(streams);
  return json::Value(std::move(root));
}

json::Value trace_summary_json(const RequestTrace& trace, bool over, const boost::optional<std::uint64_t>& replay_of) {
  const RequestRecord& r = trace.record;
  json::Object root;
  root["number"] = r.request_id ? json::Value(*r.request_id) : json::Value(json::Null{});
  root["run"] = json::Value(r.run);
  root["component"] = json::Value(r.component);
  root["function"] = json::Value(r.function);
  root["method"] = json::Value(r.method);
  root["target"] = json::Value(r.target);
  root["peer"] = json::Value(r.peer_address);
  // These two are plain strings in the record, so an empty one stands for absent and is sent as
  // null.
  root["forwarded_for"] = r.forwarded_for.empty() ? json::Value(json::Null{}) : json::Value(r.forwarded_for);
  root["proxy_request_id"] = r.proxy_request_id.empty() ? json::Value(json::Null{}) : json::Value(r.proxy_request_id);
  root["content_type"] = json::Value(r.content_type);
  root["body_bytes"] = json::Value(r.body_bytes);
  root["replay_of"] = replay_of ? json::Value(*replay_of) : json::Value(json::Null{});
  root["time"] = json::Value(iso_time(r.received_at));
  root["nargout"] = trace.nargout ? json::Value(*trace.nargout) : json::Value(json::Null{});
  root["inputs"] = summaries_json(trace.inputs);
  root["outputs"] = summaries_json(trace.outputs);
  root["error"] = trace.error ? error_json(*trace.error) : json::Value(json::Null{});
  // Null for a finished request too if its status is 0, so that 0 is never shown as an HTTP
  // status.
  root["status"] = over && r.status != 0 ? json::Value(r.status) : json::Value(json::Null{});
  root["code"] = json::Value(r.error_code);
  root["message"] = json::Value(r.error_message);
  root["reason"] = json::Value(r.reason);
  root["answer_bytes"] = json::Value(r.answer_bytes);
  root["outcome"] = json::Value(over ? outcome_name(r.outcome) : "");
  // The object is sent even while the request runs, then as {}, so a reader can look up a duration
  // without first testing for the key.
  json::Object durations;
  if (over) {
    durations["receive_ms"] = milliseconds(r.receiving);
    durations["wait_ms"] = milliseconds(r.waiting_for_host);
    durations["run_ms"] = milliseconds(r.running);
    durations["answer_ms"] = milliseconds(r.answering);
    durations["total_ms"] = milliseconds(r.total);
  }
  root["durations"] = json::Value(std::move(durations));
  return json::Value(std::move(root));
}

json::Value record_summary_json(const KeptRequest& kept, bool over) {
  return trace_summary_json(kept.trace, over, kept.replay_of);
}

json::Value record_json(const KeptRequest& kept) {
  json::Value value = record_summary_json(kept);
  // A reference into `value`: the bodies added below land in the summary that is returned.
  json::Object& root = value.get<json::Object>();
  const RequestTrace& t = kept.trace;
  // Taken from the request and used for the answer as well, so both bodies are decoded, or both
  // are shown as text.
  const std::string_view content_type = t.record.content_type;
  // A request that carried no bytes gets a body entry made from the empty view. One with
  // body_bytes 10 but no kept bytes, or one with a note, gets "body_note" instead.
  if (t.body || (t.record.body_bytes == 0 && kept.body_note.empty())) {
    add_body(root, "body", content_type, t.body.view(), &protobuf_params_view);
  } else {
    root["body_note"] = json::Value(kept.body_note.empty() ? std::string_view("not kept") : kept.body_note);
  }
  if (t.answer) {
    add_body(root, "answer", content_type, bytes_of(*t.answer), &protobuf_result_view);
  } else if (!kept.answer_note.empty()) {
    root["answer_note"] = json::Value(kept.answer_note);
  }
  return value;
}

}  // namespace orv::in_veltra::detail
