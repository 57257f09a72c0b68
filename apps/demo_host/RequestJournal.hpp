// The demo host's request log: turns the server's request events and log
// records into one line per request, written when the request is answered,
// and keeps the last requests for the console's "requests" and "show".
//
// A request's line puts together what arrives in pieces from several
// threads: its start and done events (number, component, function, inputs,
// outputs, host error), the warning record of a refusal (attribute
// "request_id"), and the HTTP service's record of the exchange ("POST /c/f
// 200 request 5 B, response 12 B, 3 ms"), which alone has the status, the
// body sizes and the duration but no request number. The exchange record
// is matched to a request by its component and function, oldest first,
// among the requests of that path that have been answered; one that comes
// before its request's done event waits for it. Refusals without a number
// are matched to the next exchange of their path. Whatever still waits for
// its other half after a second is written with what it has.
//
// A request refused on the HTTP service's thread (its content type) gets
// no done event: the journal tells the service's thread from the thread
// that logs the exchange records.
//
// Threads: none of its own; one thread at a time (the printer's) feeds it
// events in the order they were emitted, and reads its reports.
#pragma once

#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <thread>
#include <vector>

class hyArray;

namespace kyzor::demo {

// How much the log shows of each request.
enum class Detail {
  quiet,    // nothing per request
  lines,    // one line per request, when it is answered
  verbose,  // also a line at its start, and its inputs and outputs with values
};

class RequestJournal {
 public:
  using Clock = std::chrono::system_clock;

  // How long a piece waits for its other half before it is written alone.
  static constexpr std::chrono::milliseconds kPatience{1000};
  // Requests kept for "requests" and "show".
  static constexpr std::size_t kHistory = 200;

  explicit RequestJournal(Detail detail = Detail::lines) : detail_(detail) {}

  void set_detail(Detail detail) { detail_ = detail; }
  Detail detail() const { return detail_; }

  // Each appends the lines to write now (each ending in '\n') to `out`.
  // `generation` tells the server run that numbered the request; `thread`
  // the thread that emitted the event; `at` when it was emitted.
  void on_request(const orv::in_veltra::RequestEvent& event, std::uint64_t generation, Clock::time_point at,
                  std::string& out);
  void on_log(const orv::in_veltra::LogEventInfo& record, std::thread::id thread, Clock::time_point at,
              std::string& out);
  // A new server run begins numbering at 0: writes what waits from older
  // runs.
  void on_new_generation(std::uint64_t generation, Clock::time_point at, std::string& out);
  // Writes what has waited longer than kPatience at `now`.
  void on_tick(Clock::time_point now, std::string& out);
  // True while something waits for its other half (on_tick has work).
  bool waiting() const;

  // The lines of the last `count` requests written, oldest first.
  std::string recent(std::size_t count) const;
  // Everything known of request `number` (the latest with that number):
  // path, outcome, inputs, outputs or error, with values.
  std::string show(std::uint64_t number) const;
  std::uint64_t requests_written() const { return written_; }

 private:
  // The HTTP service's record of one exchange.
  struct Exchange {
    std::string method;
    std::string target;
    std::string path;    // "component/function" of a call path, else empty
    std::string status;  // "200", or "cancelled" when the client went away
    std::uint64_t request_bytes = 0;
    boost::optional<std::uint64_t> response_bytes;
    std::uint64_t milliseconds = 0;
    Clock::time_point at;
  };
  // A refusal logged without a request number.
  struct Refusal {
    std::string method;  // with target: refused by the HTTP service
    std::string target;
    std::string path;    // "component/function" when known
    std::string text;    // "code: leading line | reason lines"
    Clock::time_point at;
  };
  struct Entry {
    std::uint64_t generation = 0;
    std::uint64_t number = 0;
    std::string path;  // "component/function"; empty until known
    bool started = false;
    Clock::time_point started_at;
    std::uint32_t nargout = 0;
    std::vector<boost::shared_ptr<hyArray>> inputs;
    bool done = false;
    orv::in_veltra::RequestDoneInfo done_info;
    std::string refusal;  // "code: ..." when refused
    std::thread::id refused_on;
    std::vector<std::string> notes;
    boost::optional<Exchange> exchange;
    Clock::time_point answered_at;  // when done, refusal or exchange first came
    Clock::time_point written_at;
    std::string line;  // as written
  };

  Entry& entry(std::uint64_t generation, std::uint64_t number);
  bool answered(const Entry& e) const { return e.done || !e.refusal.empty() || e.exchange; }
  bool complete(const Entry& e) const;
  // Writes and retires complete entries.
  void write_complete(std::string& out);
  void write_entry(std::list<Entry>::iterator it, Clock::time_point at, std::string& out);
  void write_exchange(const Exchange& exchange, const Refusal* refusal, std::string& out);
  void write_refusal(const Refusal& refusal, std::string& out);
  void on_exchange(Exchange exchange, std::thread::id thread, std::string& out);
  // Gives `e` the best waiting exchange of its path, if any.
  void adopt_exchange(Entry& e);
  std::string result_line(const Entry& e) const;
  std::string verbose_result_line(const Entry& e) const;
  void remember(Entry&& e);

  Detail detail_;
  std::list<Entry> pending_;          // in order of their first event
  std::deque<Exchange> exchanges_;    // exchange records no request took yet
  std::deque<Refusal> refusals_;      // refusals without a number, waiting for their exchange
  std::deque<Entry> history_;         // the last kHistory written
  boost::optional<std::thread::id> service_thread_;  // the thread that logs the exchanges
  std::uint64_t generation_ = 0;                     // the latest server run seen
  std::uint64_t written_ = 0;
};

// "2026-05-02T10:15:03.123", local time.
std::string iso_time(RequestJournal::Clock::time_point at);

}  // namespace kyzor::demo
