#include "demo_host/RequestJournal.hpp"

#include "demo_host/ArrayText.hpp"
#include "demo_host/PrintableText.hpp"

#include "hyarray/hyArray.hpp"

#include <boost/variant/get.hpp>

#include <algorithm>
#include <ctime>
#include <string_view>

namespace kyzor::demo {
namespace {

using orv::in_veltra::LogEventInfo;
using orv::in_veltra::RequestDoneInfo;
using orv::in_veltra::RequestOutcome;
using orv::in_veltra::RequestRecord;
using orv::in_veltra::RequestStartInfo;

// Values shown on the verbose lines, and by "show".
constexpr std::size_t kLineElements = 16;
constexpr std::size_t kShowElements = 100;
// Arrays larger than this are kept as their text in the history.
constexpr std::size_t kKeptElements = 4096;

// Line breaks become " | "; each record stays on one line.
std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      line += " | ";
    } else {
      line += c;
    }
  }
  while (line.size() >= 3 && line.compare(line.size() - 3, 3, " | ") == 0) line.resize(line.size() - 3);
  return line;
}

std::string component_of(const RequestStartInfo& start) {
  try {
    return start.component_entry.get_name();
  } catch (const std::exception&) {
    return "?";
  }
}

std::string arrays_text(const std::vector<boost::shared_ptr<hyArray>>& arrays, std::size_t max_elements) {
  std::string text;
  for (const auto& a : arrays) {
    if (!text.empty()) text += "; ";
    text += array_with_values(a.get(), max_elements);
  }
  return text.empty() ? "none" : text;
}

std::string error_text(const orv::in_veltra::ErrorInfo& error) {
  std::string text = "error \"" + error.message + '"';
  if (!error.identifier.empty()) text += " (" + error.identifier + ')';
  for (const auto& frame : error.stack) {
    text += " at " + frame.name + " (" + frame.file + ':' + std::to_string(frame.line) + ')';
  }
  return text;
}

std::string bounded(std::string text, std::size_t max) {
  if (text.size() > max) {
    text.resize(max);
    text += "...";
  }
  return text;
}

void append_sizes(std::string& line, std::uint64_t milliseconds, std::uint64_t in,
                  const boost::optional<std::uint64_t>& out) {
  line += ' ';
  line += std::to_string(milliseconds);
  line += " ms, ";
  line += std::to_string(in);
  line += " B in";
  if (out) {
    line += ", ";
    line += std::to_string(*out);
    line += " B out";
  }
}

std::string attribute(const LogEventInfo& record, const char* name) {
  const auto it = record.attributes.find(name);
  return it == record.attributes.end() ? std::string() : it->second;
}

// What an error answer said: "<code>: <message> | <reason lines>".
std::string what_was_wrong(const RequestRecord& r) {
  std::string text = r.error_code;
  if (!r.error_message.empty()) text += ": " + r.error_message;
  if (const std::string reason = one_line(r.reason); !reason.empty()) text += " | " + reason;
  return text;
}

}  // namespace

std::string iso_time(RequestJournal::Clock::time_point at) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long long millis = since_epoch.count() % 1000;
  std::string out(text, n);
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  return out;
}

RequestJournal::Values& RequestJournal::values_of(std::uint64_t number) {
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
    if (it->number == number) return *it;
  }
  if (waiting_.size() == kWaiting) waiting_.pop_front();
  Values& v = waiting_.emplace_back();
  v.number = number;
  return v;
}

void RequestJournal::on_request(const orv::in_veltra::RequestEvent& event, Clock::time_point at, std::string& out) {
  if (const auto* start = boost::get<RequestStartInfo>(&event)) {
    // A new start of request `number` (of a new run) replaces what waits.
    Values& v = values_of(start->request_id);
    v = Values{};
    v.number = start->request_id;
    v.started = true;
    v.path = component_of(*start) + "/" + start->function_name;
    v.nargout = start->nargout;
    v.inputs = start->inputs;
    if (detail_ == Detail::verbose) {
      out += iso_time(at) + " #" + std::to_string(v.number) + ' ' + v.path + " start: nargout " +
             std::to_string(v.nargout) + ", inputs: " + arrays_text(v.inputs, kLineElements) + '\n';
    }
    return;
  }
  const auto& done = boost::get<RequestDoneInfo>(event);
  Values& v = values_of(done.request_id);
  v.done = true;
  v.done_info = done;
}

std::string RequestJournal::result_line(const RequestRecord& r, Clock::time_point at) const {
  std::string line = iso_time(at) + " #" + (r.request_id ? std::to_string(*r.request_id) : std::string("-")) + ' ';
  // A call's path by its names; anything else as it was asked for.
  if (r.method == "POST" && !r.component.empty()) {
    line += printable(r.component) + '/' + printable(r.function);
  } else {
    line += (r.method.empty() ? std::string("-") : printable(r.method)) + ' ' +
            (r.target.empty() ? std::string("-") : printable(r.target));
  }
  line += ' ';
  if (r.status != 0) {
    line += std::to_string(r.status);
  } else {
    line += r.outcome == RequestOutcome::stopped ? "stopped"
            : r.outcome == RequestOutcome::cancelled_for_client ? "cancelled"
                                                                 : "unanswered";
  }
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(r.total).count();
  append_sizes(line, static_cast<std::uint64_t>(milliseconds), r.body_bytes,
               r.status != 0 ? boost::optional<std::uint64_t>(r.answer_bytes) : boost::none);
  if (r.host_error_identifier && r.outcome != RequestOutcome::cancelled_for_client) {
    line += r.outcome == RequestOutcome::stopped ? ", stopped: host error " : ", host error ";
    if (!r.host_error_identifier->empty()) line += *r.host_error_identifier + ' ';
    line += '"' + bounded(one_line(r.host_error_message), 200) + '"';
  } else {
    switch (r.outcome) {
      case RequestOutcome::answered: break;
      case RequestOutcome::failed: line += ", failed " + what_was_wrong(r); break;
      case RequestOutcome::refused: line += ", refused " + what_was_wrong(r); break;
      case RequestOutcome::cancelled_for_client:
        line += r.running.count() > 0 ? ", cancelled while it ran: the client went away"
                                      : ", cancelled before it ran: the client went away";
        break;
      case RequestOutcome::stopped:
        line += r.error_code.empty() ? ", stopped by the server's stop" : ", stopped " + what_was_wrong(r);
        break;
    }
  }
  if (r.status == 0 && (r.outcome == RequestOutcome::answered || r.outcome == RequestOutcome::failed)) {
    line += ", not sent: the client went away after the call ran";
  }
  if (!r.notes.empty()) line += ", note: " + one_line(r.notes);
  return line;
}

void RequestJournal::on_record(const RequestRecord& record, Clock::time_point at, std::string& out) {
  Entry e;
  e.record = record;
  if (record.request_id) {
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
      if (it->number != *record.request_id) continue;
      e.values = std::move(*it);
      waiting_.erase(std::next(it).base());
      break;
    }
  }
  e.line = result_line(record, at);
  const bool new_run = run_ && *run_ != record.run;
  run_ = record.run;
  if (detail_ != Detail::quiet) {
    if (new_run) out += iso_time(at) + " run " + std::to_string(record.run) + ": request numbers begin again at 0\n";
    out += e.line;
    out += '\n';
    const Values* v = e.values ? &*e.values : nullptr;
    if (detail_ == Detail::verbose && v != nullptr && v->done && (v->started || v->done_info.error)) {
      out += iso_time(at) + " #" + std::to_string(v->number) + ' ' + (v->path.empty() ? "?" : v->path);
      out += v->done_info.error ? ' ' + error_text(*v->done_info.error)
                                : " outputs: " + arrays_text(v->done_info.outputs, kLineElements);
      out += '\n';
    }
  }
  ++written_;
  remember(std::move(e));
}

void RequestJournal::on_log(const LogEventInfo& record, Clock::time_point at, std::string& out) {
  // Said elsewhere: a refusal or a note on a request is on the request's
  // line (a "code" or "request_id" attribute), a start failure ("code"
  // startup_error) is reported by whoever started the server.
  if (!attribute(record, "code").empty() || !attribute(record, "request_id").empty()) return;
  // The HTTP service's access records: the request lines say more.
  const bool notable = record.severity == "warning" || record.severity == "error" || record.severity == "err";
  if (!notable && detail_ != Detail::verbose) return;
  out += iso_time(at) + " [" + record.severity + "] " + one_line(record.message) + '\n';
}

void RequestJournal::remember(Entry&& e) {
  // Large arrays are kept as their text, so that the history stays small.
  const auto large = [](const auto& arrays) {
    return std::any_of(arrays.begin(), arrays.end(), [](const auto& a) {
      return a && hyGetNumberOfElements(a.get()) > kKeptElements;
    });
  };
  if (e.values && (large(e.values->inputs) || large(e.values->done_info.outputs))) {
    e.line += "\n  inputs: " + arrays_text(e.values->inputs, kShowElements);
    e.line += "\n  outputs: " + arrays_text(e.values->done_info.outputs, kShowElements);
    e.values.reset();  // the values are in the line
  }
  history_.push_back(std::move(e));
  if (history_.size() > kHistory) history_.pop_front();
}

std::string RequestJournal::recent(std::size_t count) const {
  std::string text;
  const std::size_t first = history_.size() > count ? history_.size() - count : 0;
  for (std::size_t i = first; i < history_.size(); ++i) {
    if (i > first && history_[i].record.run != history_[i - 1].record.run) {
      text += "-- run " + std::to_string(history_[i].record.run) + ": request numbers begin again at 0\n";
    }
    const std::string& line = history_[i].line;
    text += line.substr(0, line.find('\n'));
    text += '\n';
  }
  if (text.empty()) text = "no requests yet\n";
  return text;
}

std::string RequestJournal::show(std::uint64_t number) const { return show_entry(std::nullopt, number); }

std::string RequestJournal::show(std::uint64_t run, std::uint64_t number) const { return show_entry(run, number); }

std::string RequestJournal::show_entry(std::optional<std::uint64_t> run, std::uint64_t number) const {
  // The newest run's request of that number, unless a run is named.
  const Entry* e = nullptr;
  for (auto it = history_.rbegin(); it != history_.rend() && e == nullptr; ++it) {
    if (it->record.request_id == number && (!run || it->record.run == *run)) e = &*it;
  }
  const std::string n = run ? std::to_string(*run) + ":" + std::to_string(number) : std::to_string(number);
  if (e == nullptr) {
    for (const Values& v : waiting_) {
      if (v.number == number) return "request " + n + " " + (v.path.empty() ? "?" : v.path) + ": not over yet\n";
    }
    return "no request " + n + " among the last " + std::to_string(kHistory) + "\n";
  }
  const RequestRecord& r = e->record;
  std::string text = e->line + '\n';
  text += "  run " + std::to_string(r.run) + ", " + printable(r.method) + ' ' + printable(r.target);
  if (!r.peer_address.empty()) text += " from " + r.peer_address;
  if (!r.content_type.empty()) text += ", " + r.content_type;
  text += '\n';
  if (!e->values) return text;
  const Values& v = *e->values;
  if (v.started) {
    text += "  nargout: " + std::to_string(v.nargout) + '\n';
    for (std::size_t i = 0; i < v.inputs.size(); ++i) {
      text += "  input " + std::to_string(i + 1) + ": " + array_with_values(v.inputs[i].get(), kShowElements) + '\n';
    }
    if (v.inputs.empty()) text += "  inputs: none\n";
  }
  if (v.done) {
    if (v.done_info.error) {
      text += "  " + error_text(v.done_info.error.get()) + '\n';
    } else {
      for (std::size_t i = 0; i < v.done_info.outputs.size(); ++i) {
        text += "  output " + std::to_string(i + 1) + ": " +
                array_with_values(v.done_info.outputs[i].get(), kShowElements) + '\n';
      }
      if (v.done_info.outputs.empty()) text += "  outputs: none\n";
    }
  }
  return text;
}

}  // namespace kyzor::demo
