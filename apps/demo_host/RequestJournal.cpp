/*
 * Brings together what the server reports about one request through separate channels (start and
 * done events, refusal records, HTTP exchange records) and writes one result line for it. Events
 * and numbered records collect in pending_ by server run and request number. Exchange records
 * carry no number, so they are paired by path and outcome, and wait in exchanges_ while no entry
 * can take them. An entry is written as soon as it is complete; on_tick writes what stays
 * unmatched. Output is appended to the caller's string, and written entries move to history_,
 * which recent and show read.
 */
#include "demo_host/RequestJournal.hpp"

#include "demo_host/ArrayText.hpp"
#include "demo_host/PrintableText.hpp"

#include "hyarray/hyArray.hpp"

#include <boost/variant/get.hpp>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string_view>

namespace kyzor::demo {
namespace {

using orv::in_veltra::LogEventInfo;
using orv::in_veltra::RequestDoneInfo;
using orv::in_veltra::RequestStartInfo;

// Values shown on the verbose lines, and by "show".
constexpr std::size_t kLineElements = 16;
constexpr std::size_t kShowElements = 100;
// Arrays larger than this are kept as their text in the history.
constexpr std::size_t kKeptElements = 4096;
// Exchange records kept while a request of their path is still running.
constexpr std::chrono::seconds kLongPatience{60};

// Line breaks become " | "; each record stays on one line.
std::string one_line(std::string_view text) {
  // Separators left at the end are cut off again, so "a\r\nb\n" gives "a | b".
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

// The text after the first "): " of a request record ("Request 7 refused
// (demo/echo): invalid_rhs: ..."); the whole text when there is none.
std::string after_subject(std::string_view message) {
  const std::size_t at = message.find("): ");
  return one_line(at == std::string_view::npos ? message : message.substr(at + 3));
}

// A missing attribute reads as an empty string; the callers treat the two alike.
std::string attribute(const LogEventInfo& record, const char* name) {
  const auto it = record.attributes.find(name);
  return it == record.attributes.end() ? std::string() : it->second;
}

// Takes the digits off the front of `text`. When there are none, or the number does not fit 64
// bits, it returns false and leaves `text` as it was.
bool read_number(std::string_view& text, std::uint64_t& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(result.ptr - text.data()));
  return true;
}

// Drops `prefix` only when all of it matches, so that calls chained with && read a record piece by
// piece and stop at the first mismatch.
bool skip(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is cut short or has a digit that is not hex stays as it stands: "%41%4" gives
// "A%4".
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// "component/function" of a call target ("/c/f", query ignored); empty for
// any other target.
std::string call_path(std::string_view target) {
  // The target is split before it is decoded, so an encoded slash stays inside its name:
  // "/demo/a%2Fb?x=1" gives "demo/a/b", while "/demo/a/b" is no call target.
  target = target.substr(0, target.find('?'));
  if (!skip(target, "/")) return {};
  const std::size_t slash = target.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == target.size()) return {};
  if (target.find('/', slash + 1) != std::string_view::npos) return {};
  // Each name is escaped just as on_request escapes the names of a start event. The two paths are
  // compared as strings to pair an exchange with its request, so both places must build them
  // alike.
  return printable(percent_decoded(target.substr(0, slash))) + "/" +
         printable(percent_decoded(target.substr(slash + 1)));
}

// A name that cannot be read does not lose the event: the path then begins with "?".
std::string component_of(const RequestStartInfo& start) {
  try {
    return start.component_entry.get_name();
  } catch (const std::exception&) {
    return "?";
  }
}

// The limit holds for each array, not for the list as a whole.
std::string arrays_text(const std::vector<boost::shared_ptr<hyArray>>& arrays, std::size_t max_elements) {
  std::string text;
  for (const auto& a : arrays) {
    if (!text.empty()) text += "; ";
    text += array_with_values(a.get(), max_elements);
  }
  return text.empty() ? "none" : text;
}

// Everything the host supplies is escaped here, newlines included, so an error with its whole
// stack stays on one line.
std::string error_text(const orv::in_veltra::ErrorInfo& error) {
  std::string text = "error \"" + printable(error.message) + '"';
  if (!error.identifier.empty()) text += " (" + printable(error.identifier) + ')';
  for (const auto& frame : error.stack) {
    text += " at " + printable(frame.name) + " (" + printable(frame.file) + ':' + std::to_string(frame.line) + ')';
  }
  return text;
}

// Counts bytes, and the dots come on top: a text of 250 bytes with a maximum of 200 comes back
// with 203.
std::string bounded(std::string text, std::size_t max) {
  if (text.size() > max) {
    text.resize(max);
    text += "...";
  }
  return text;
}

// Gives " 12 ms, 34 B in, 56 B out"; the last part is left out when no response size is known, as
// for a cancelled exchange.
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

// Parses an exchange record of the HTTP service:
//   "<method> <target> <status> request <n> B, response <n> B, <n> ms[; from ...]"
//   "<method> <target> cancelled: the client went away; request <n> B, <n> ms[; from ...]"
template <class Exchange>
bool parse_exchange(std::string_view message, Exchange& e) {
  // A false return may leave `e` partly filled, so the caller must drop it then. "POST /demo/echo
  // 200 request 34 B, response 56 B, 12 ms" gives status "200", 34 bytes in, 56 out, 12 ms and the
  // path "demo/echo".
  const std::size_t first = message.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = message.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  e.method = std::string(message.substr(0, first));
  e.target = std::string(message.substr(first + 1, second - first - 1));
  std::string_view rest = message.substr(second + 1);
  std::uint64_t status = 0;
  if (skip(rest, "cancelled: the client went away; request ")) {
    e.status = "cancelled";
    if (!read_number(rest, e.request_bytes) || !skip(rest, " B, ")) return false;
  } else {
    std::string_view digits = rest.substr(0, 3);
    // All three characters must be digits: for "2x0" the number stops after the 2 and the rest
    // makes the record fail.
    if (digits.size() != 3 || !read_number(digits, status) || !digits.empty()) return false;
    e.status = std::string(rest.substr(0, 3));
    rest.remove_prefix(3);
    std::uint64_t response = 0;
    if (!skip(rest, " request ") || !read_number(rest, e.request_bytes) || !skip(rest, " B, response ") ||
        !read_number(rest, response) || !skip(rest, " B, ")) {
      return false;
    }
    // A cancelled exchange names no response size, so only this branch sets one.
    e.response_bytes = response;
  }
  // Who sent it may follow ("; from 127.0.0.1:5000").
  if (!read_number(rest, e.milliseconds) || (rest != " ms" && rest.substr(0, 5) != " ms; ")) return false;
  // Other methods leave the path empty; write_exchange then names the exchange by method and
  // target.
  if (e.method == "POST") e.path = call_path(e.target);
  return true;
}

}  // namespace

std::string iso_time(RequestJournal::Clock::time_point at) {
  // Local time, without a zone offset. Seconds and milliseconds come from one count, so they
  // belong together: 5042 ms after the epoch is second 5 with ".042".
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

// Finds the entry or makes it, so start, done and refusal may come in whatever order. The
// generation is part of the key because a number alone could belong to another server run. The
// search goes from the back, where the newest entries are. The reference holds until write_entry
// erases the entry.
RequestJournal::Entry& RequestJournal::entry(std::uint64_t generation, std::uint64_t number) {
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (it->number == number && it->generation == generation) return *it;
  }
  Entry& e = pending_.emplace_back();
  e.generation = generation;
  e.number = number;
  return e;
}

// Without an exchange an entry is not complete, and it is left to on_tick to write it. A request
// refused on another thread still waits for its done event, even when its exchange is there.
bool RequestJournal::complete(const Entry& e) const {
  if (!e.exchange) return false;
  if (e.done) return true;
  // Refused on the HTTP service's thread: no done event follows.
  return !e.refusal.empty() && service_thread_ && e.refused_on == *service_thread_;
}

void RequestJournal::on_request(const orv::in_veltra::RequestEvent& event, std::uint64_t generation,
                                Clock::time_point at, std::string& out) {
  // Only ever rises, so a late event of an earlier run does not pull the current run back.
  generation_ = std::max(generation_, generation);
  if (const auto* start = boost::get<RequestStartInfo>(&event)) {
    Entry& e = entry(generation, start->request_id);
    e.started = true;
    e.started_at = at;
    e.path = printable(component_of(*start)) + "/" + printable(start->function_name);
    e.nargout = start->nargout;
    e.inputs = start->inputs;
    if (detail_ == Detail::verbose) {
      out += iso_time(at) + " #" + std::to_string(e.number) + ' ' + e.path + " start: nargout " +
             std::to_string(e.nargout) + ", inputs: " + arrays_text(e.inputs, kLineElements) + '\n';
    }
    return;
  }
  const auto& done = boost::get<RequestDoneInfo>(event);
  Entry& e = entry(generation, done.request_id);
  e.done = true;
  e.done_info = done;
  // A refusal may have set the time already; the first answer counts, since on_tick measures its
  // patience from it. A default time_point means not answered.
  if (e.answered_at == Clock::time_point()) e.answered_at = at;
  // The exchange may have been logged before this event and be parked in exchanges_, so it is
  // looked for before completeness is tested.
  if (!e.exchange) adopt_exchange(e);
  write_complete(out);
}

void RequestJournal::on_log(const LogEventInfo& record, std::thread::id thread, Clock::time_point at,
                            std::string& out) {
  if (record.severity == "information") {
    Exchange exchange;
    // A record that does not parse is not lost: it goes on below as an ordinary log record.
    if (parse_exchange(record.message, exchange)) {
      exchange.at = at;
      on_exchange(std::move(exchange), thread, out);
      return;
    }
  }
  // A start failure is reported by whoever started the server, and what a
  // start serves by its banner.
  if (record.severity == "error" && record.message.rfind("Startup error: ", 0) == 0) return;
  // rfind with position 0 looks at the start of the message only, so it serves as a test for a
  // prefix.
  if (record.severity == "information" && record.message.rfind("Listening on ", 0) == 0) return;

  const std::string request_id = attribute(record, "request_id");
  const std::string code = attribute(record, "code");
  // Names as the client sent them, decoded: their newlines are not the line's.
  const std::string component = printable(attribute(record, "component"));
  const std::string function = printable(attribute(record, "function"));
  const bool about_a_request = record.severity == "warning" && record.message.rfind("Request ", 0) == 0;
  if (about_a_request && !request_id.empty()) {
    std::uint64_t number = 0;
    std::string_view digits = request_id;
    // The attribute must be a number from end to end; otherwise the record is handled below as one
    // without a number.
    if (read_number(digits, number) && digits.empty()) {
      // Records carry no server run: they are of the current one.
      Entry& e = entry(generation_, number);
      // The path of a start event has precedence; the record's names only fill a gap, as for a
      // request refused before it started.
      if (e.path.empty() && !component.empty()) e.path = component + "/" + function;
      // A code marks a refusal, which answers the request. A warning without one is only a note
      // added to the result line, and does not set answered_at.
      if (!code.empty()) {
        e.refusal = after_subject(record.message);
        e.refused_on = thread;
        if (e.answered_at == Clock::time_point()) e.answered_at = at;
      } else {
        e.notes.push_back(after_subject(record.message));
      }
      write_complete(out);
      return;
    }
  }
  // Nothing is written yet: the refusal waits for the exchange that carries its status and sizes,
  // or for on_tick to give up on it.
  if (about_a_request && !code.empty()) {
    Refusal refusal;
    refusal.method = attribute(record, "method");
    refusal.target = attribute(record, "target");
    if (!component.empty()) refusal.path = component + "/" + function;
    refusal.text = after_subject(record.message);
    refusal.at = at;
    refusals_.push_back(std::move(refusal));
    return;
  }
  // At the quiet level warnings and errors still come through.
  if (detail_ == Detail::quiet && record.severity != "warning" && record.severity != "error") return;
  out += iso_time(at) + " [" + record.severity + "] " + one_line(record.message) + '\n';
}

void RequestJournal::on_exchange(Exchange exchange, std::thread::id thread, std::string& out) {
  // The thread that logs exchanges is taken to be the HTTP service's. It is set anew each time,
  // and complete compares it with the thread a refusal was logged on.
  service_thread_ = thread;
  // A refusal without a number is logged just before its exchange.
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    // Method and target are compared as sent, query included, when the refusal has them; otherwise
    // the path decides, and an empty path matches nothing.
    const bool same = !it->method.empty() ? it->method == exchange.method && it->target == exchange.target
                                          : !exchange.path.empty() && it->path == exchange.path;
    if (same) {
      write_exchange(exchange, &*it, out);
      refusals_.erase(it);
      return;
    }
  }
  const bool cancelled = exchange.status == "cancelled";
  // An entry can take an exchange when it has none yet and is done or refused. With `exact`, both
  // sides must also agree on whether the client went away.
  const auto fits = [&](const Entry& e, bool exact) {
    if (e.exchange || !(e.done || !e.refusal.empty())) return false;
    return !exact || e.done_info.cancelled_by_client == cancelled;
  };
  Entry* taker = nullptr;
  if (!exchange.path.empty()) {
    // The strict pass goes first so that requests on the same path are not mixed up. With two
    // finished requests on demo/echo, the older one cancelled, an exchange with status 200 passes
    // over the older and goes to the newer. The second pass accepts a disagreement, and takes the
    // oldest that fits.
    for (bool exact : {true, false}) {
      for (Entry& e : pending_) {
        if (e.path == exchange.path && fits(e, exact)) {
          taker = &e;
          break;
        }
      }
      if (taker != nullptr) break;
    }
  }
  // A request still running on this path will want it once it is done.
  const bool running = std::any_of(pending_.begin(), pending_.end(), [&](const Entry& e) {
    return e.started && !e.done && e.path == exchange.path;
  });
  if (taker == nullptr && !running) {
    // A done event that came without a start names no path.
    for (Entry& e : pending_) {
      if (e.path.empty() && fits(e, true)) {
        taker = &e;
        break;
      }
    }
  }
  if (taker == nullptr) {
    // Parked until a done event takes it through adopt_exchange, or on_tick writes it by itself.
    exchanges_.push_back(std::move(exchange));
    write_complete(out);  // a new service thread may complete a refusal
    return;
  }
  if (taker->path.empty()) taker->path = exchange.path;
  taker->exchange = std::move(exchange);
  write_complete(out);
}

// The counterpart of on_exchange, for an exchange that was logged before its done event. It takes
// the oldest parked one that fits, and leaves the entry without one when none does.
void RequestJournal::adopt_exchange(Entry& e) {
  const auto take = [&](auto it) {
    // The erase makes the iterator invalid, so the loop below must return right after this call.
    e.exchange = std::move(*it);
    if (e.path.empty()) e.path = e.exchange->path;
    exchanges_.erase(it);
  };
  const bool cancelled = e.done_info.cancelled_by_client;
  for (bool exact : {true, false}) {
    for (auto it = exchanges_.begin(); it != exchanges_.end(); ++it) {
      if ((it->status == "cancelled") != cancelled && exact) continue;
      // An entry without a path has little to go by, so it takes an exchange only when both sides
      // say cancelled, and then gets its path from it.
      if (!e.path.empty() ? it->path == e.path : exact && cancelled) return take(it);
    }
  }
}

// Writing erases entries, so an Entry reference held by a caller may be dead afterwards; the
// callers make this their last step. The next iterator is taken first for the same reason, and
// erasing from a list leaves it valid.
void RequestJournal::write_complete(std::string& out) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto next = std::next(it);
    if (complete(*it)) write_entry(it, it->exchange->at, out);
    it = next;
  }
}

// A full line reads, after the time, "#7 demo/echo 200 12 ms, 34 B in, 56 B out".
std::string RequestJournal::result_line(const Entry& e) const {
  std::string line = iso_time(e.exchange ? e.exchange->at : e.answered_at) + " #" + std::to_string(e.number) + ' ' +
                     (e.path.empty() ? "?" : e.path) + ' ';
  if (e.exchange) {
    line += e.exchange->status;
    append_sizes(line, e.exchange->milliseconds, e.exchange->request_bytes, e.exchange->response_bytes);
  } else {
    line += "(no answer seen)";
  }
  // The first verdict that applies is the only one written: a request whose client went away is
  // shown as cancelled even if it was also refused or failed.
  if (e.done_info.cancelled_by_client) {
    line += e.started ? ", cancelled while it ran: the client went away"
                      : ", cancelled before it ran: the client went away";
  } else if (!e.refusal.empty()) {
    line += ", refused " + e.refusal;
  } else if (e.done_info.error) {
    const auto& error = *e.done_info.error;
    line += ", host error ";
    if (!error.identifier.empty()) line += error.identifier + ' ';
    // Line breaks are folded before the cut, so a host message of several lines cannot split the
    // result line.
    line += '"' + bounded(one_line(error.message), 200) + '"';
  } else if (e.exchange && e.exchange->status == "cancelled") {
    // Here only the exchange says that the client left; the done event did not.
    line += ", cancelled: the client went away";
  }
  for (const auto& note : e.notes) line += ", note: " + note;
  return line;
}

// Reads written_at, so write_entry must have set it before. An error takes the place of the
// outputs.
std::string RequestJournal::verbose_result_line(const Entry& e) const {
  std::string line = iso_time(e.written_at) + " #" + std::to_string(e.number) + ' ' + (e.path.empty() ? "?" : e.path);
  if (e.done_info.error) return line + ' ' + error_text(*e.done_info.error);
  return line + " outputs: " + arrays_text(e.done_info.outputs, kLineElements);
}

void RequestJournal::write_entry(std::list<Entry>::iterator it, Clock::time_point at, std::string& out) {
  // The entry is moved out before its node is erased; from here on `it` must not be used.
  Entry e = std::move(*it);
  pending_.erase(it);
  e.written_at = at;
  e.line = result_line(e);
  if (detail_ != Detail::quiet) {
    out += e.line;
    out += '\n';
    // A request that neither started nor failed in the host has no values worth a second line.
    if (detail_ == Detail::verbose && e.done && (e.started || e.done_info.error)) {
      out += verbose_result_line(e);
      out += '\n';
    }
  }
  // Counted and remembered at every level of detail, so recent and show also work when nothing is
  // printed.
  ++written_;
  remember(std::move(e));
}

void RequestJournal::write_exchange(const Exchange& exchange, const Refusal* refusal, std::string& out) {
  std::string line = iso_time(exchange.at) + " #- " +
                     (!exchange.path.empty() ? exchange.path : exchange.method + ' ' + exchange.target) + ' ' +
                     exchange.status;
  append_sizes(line, exchange.milliseconds, exchange.request_bytes, exchange.response_bytes);
  if (refusal != nullptr) line += ", refused " + refusal->text;
  if (detail_ != Detail::quiet) out += line + '\n';
  Entry e;
  e.line = std::move(line);
  e.written_at = exchange.at;
  // Stands for "no number": recent lists the entry, but a lookup by an ordinary request number
  // does not find it.
  e.number = UINT64_MAX;
  ++written_;
  remember(std::move(e));
}

// Called by on_tick once the patience has run out without a matching exchange, so there is no
// status or size to give.
void RequestJournal::write_refusal(const Refusal& refusal, std::string& out) {
  std::string line = iso_time(refusal.at) + " #- " +
                     (!refusal.path.empty() ? refusal.path : refusal.method + ' ' + refusal.target) +
                     " (no answer seen), refused " + refusal.text;
  if (detail_ != Detail::quiet) out += line + '\n';
}

void RequestJournal::remember(Entry&& e) {
  // Large arrays are kept as their text, so that the history stays small.
  const auto large = [](const auto& arrays) {
    return std::any_of(arrays.begin(), arrays.end(), [](const auto& a) {
      // A null array is passed over. Exactly 4096 elements, such as 64 by 64, are still kept as an
      // array; 65 by 64 become text.
      return a && hyGetNumberOfElements(a.get()) > kKeptElements;
    });
  };
  if (large(e.inputs) || large(e.done_info.outputs)) {
    // The text hangs behind the result line after a newline: recent cuts the line there, while
    // show prints it whole. When one array is large, both sides become text, and the arrays are
    // let go.
    e.line += "\n  inputs: " + arrays_text(e.inputs, kShowElements);
    e.line += "\n  outputs: " + arrays_text(e.done_info.outputs, kShowElements);
    e.inputs.clear();
    e.done_info.outputs.clear();
    // Also tells show to skip its own listing of values; without it the emptied vectors would be
    // shown as "none".
    e.nargout = UINT32_MAX;  // the values are in the line
  }
  history_.push_back(std::move(e));
  // Each call adds one entry, so dropping one keeps the bound.
  if (history_.size() > kHistory) history_.pop_front();
}

void RequestJournal::on_new_generation(std::uint64_t generation, Clock::time_point at, std::string& out) {
  generation_ = std::max(generation_, generation);
  // A time this far ahead puts records parked up to `at` past even the long patience, so that they
  // are written now and cannot be paired with requests of the new run.
  on_tick(at + kLongPatience + kPatience, out);
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto next = std::next(it);
    // What is left of earlier runs is written as it stands, even if no answer came; entries of the
    // new run stay.
    if (it->generation < generation) write_entry(it, at, out);
    it = next;
  }
}

void RequestJournal::on_tick(Clock::time_point now, std::string& out) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto next = std::next(it);
    // The exchange did not come in time, or the done event did not; the line is written with what
    // is known.
    if (answered(*it) && it->answered_at + kPatience <= now) write_entry(it, now, out);
    it = next;
  }
  while (!exchanges_.empty()) {
    // Only the front is looked at, which keeps the lines in order of arrival: an exchange that
    // still waits for a running request holds back those behind it, for up to 60 seconds after it
    // was logged.
    const Exchange& x = exchanges_.front();
    const bool running = std::any_of(pending_.begin(), pending_.end(), [&](const Entry& e) {
      return e.started && !e.done && e.path == x.path;
    });
    if (x.at + (running ? kLongPatience : kPatience) > now) break;
    // `x` refers to the front element, so it must be written before it is popped.
    write_exchange(x, nullptr, out);
    exchanges_.pop_front();
  }
  while (!refusals_.empty() && refusals_.front().at + kPatience <= now) {
    write_refusal(refusals_.front(), out);
    refusals_.pop_front();
  }
}

// Covers the same three groups that on_tick writes out. A change to one of the two needs the same
// change in the other.
bool RequestJournal::waiting() const {
  return !exchanges_.empty() || !refusals_.empty() ||
         std::any_of(pending_.begin(), pending_.end(), [this](const Entry& e) { return answered(e); });
}

std::string RequestJournal::recent(std::size_t count) const {
  std::string text;
  // With 5 entries and a count of 2 the loop starts at index 3, so the newest come last; a count
  // above the size shows them all.
  const std::size_t first = history_.size() > count ? history_.size() - count : 0;
  for (std::size_t i = first; i < history_.size(); ++i) {
    const std::string& line = history_[i].line;
    // Only the first line: the text of large arrays may follow it.
    text += line.substr(0, line.find('\n'));
    text += '\n';
  }
  if (text.empty()) text = "no requests yet\n";
  return text;
}

std::string RequestJournal::show(std::uint64_t number) const {
  const Entry* e = nullptr;
  // Pending entries come before the history, and both are searched from the newest, so a number
  // used in two server runs gives the later request.
  for (auto it = pending_.rbegin(); it != pending_.rend() && e == nullptr; ++it) {
    if (it->number == number) e = &*it;
  }
  for (auto it = history_.rbegin(); it != history_.rend() && e == nullptr; ++it) {
    if (it->number == number) e = &*it;
  }
  const std::string n = std::to_string(number);
  if (e == nullptr) return "no request " + n + " among the last " + std::to_string(kHistory) + "\n";
  std::string text;
  // write_entry fills the line, so an empty one means that the request is still pending.
  if (e->line.empty()) {
    text = "request " + n + " " + (e->path.empty() ? "?" : e->path) + ": not answered yet\n";
  } else {
    text = e->line + '\n';
  }
  // UINT32_MAX is the mark set by remember: the values are already part of the line printed above.
  if (e->started && e->nargout != UINT32_MAX) {
    text += "  nargout: " + std::to_string(e->nargout) + '\n';
    for (std::size_t i = 0; i < e->inputs.size(); ++i) {
      text += "  input " + std::to_string(i + 1) + ": " + array_with_values(e->inputs[i].get(), kShowElements) + '\n';
    }
    if (e->inputs.empty()) text += "  inputs: none\n";
  }
  if (e->done && e->nargout != UINT32_MAX) {
    // A failed request shows its error instead of outputs, as the verbose line does.
    if (e->done_info.error) {
      text += "  " + error_text(e->done_info.error.get()) + '\n';
    } else {
      for (std::size_t i = 0; i < e->done_info.outputs.size(); ++i) {
        text += "  output " + std::to_string(i + 1) + ": " +
                array_with_values(e->done_info.outputs[i].get(), kShowElements) + '\n';
      }
      if (e->done_info.outputs.empty()) text += "  outputs: none\n";
    }
  }
  return text;
}

}  // namespace kyzor::demo
