// The demo host's request log: writes one line per request from the
// request's record (Server::listen_for_records), which the library sends
// once the request is over, with its number and run, path, status, sizes,
// duration and outcome; and keeps the last requests for the console's
// "requests" and "show".
//
// The request events only add what the record leaves out, the values: the
// inputs of the start event (and its line, when verbose), the outputs or
// the error with its stack of the done event. A request's events come
// before its record, and are taken up by it through its number.
//
// Log records keep their own line, but for those said elsewhere, by their
// attributes: the refusals and the notes on a request, which the
// request's line tells ("code", "request_id"), and a start failure ("code"
// startup_error), which whoever started the server reports; and the HTTP
// service's access records (information severity, written only when
// verbose), which the request lines replace.
//
// Threads: none of its own; one thread at a time (the printer's) feeds it
// events in the order they were emitted, and reads its reports.
#pragma once

#include "orv/in_veltra/LogEventInfo.hpp"
#include "orv/in_veltra/RequestEvent.hpp"
#include "orv/in_veltra/RequestRecord.hpp"

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

class hyArray;

namespace kyzor::demo {

// How much the log shows of each request.
enum class Detail {
  quiet,    // nothing per request
  lines,    // one line per request, when it is over
  verbose,  // also a line at its start, and its inputs and outputs with values
};

class RequestJournal {
 public:
  using Clock = std::chrono::system_clock;

  // Requests kept for "requests" and "show".
  static constexpr std::size_t kHistory = 200;
  // Requests whose events wait for their record, at most; the oldest go
  // first (their record may never come, for one from before a listener
  // was there).
  static constexpr std::size_t kWaiting = 1024;

  explicit RequestJournal(Detail detail = Detail::lines) : detail_(detail) {}

  void set_detail(Detail detail) { detail_ = detail; }
  Detail detail() const { return detail_; }

  // Each appends the lines to write now (each ending in '\n') to `out`;
  // `at` is when the listener received it.
  void on_request(const orv::in_veltra::RequestEvent& event, Clock::time_point at, std::string& out);
  void on_record(const orv::in_veltra::RequestRecord& record, Clock::time_point at, std::string& out);
  void on_log(const orv::in_veltra::LogEventInfo& record, Clock::time_point at, std::string& out);

  // The lines of the last `count` requests written, oldest first, with a
  // line that marks where a new server run begins.
  std::string recent(std::size_t count) const;
  // Everything known of request `number` of the newest run that has one:
  // its line, run, request line, peer, inputs, outputs or error with
  // values.
  std::string show(std::uint64_t number) const;
  // Request `number` of server run `run` ("show RUN:N").
  std::string show(std::uint64_t run, std::uint64_t number) const;
  std::uint64_t requests_written() const { return written_; }

 private:
  std::string show_entry(std::optional<std::uint64_t> run, std::uint64_t number) const;
  // What a request's events carried, until its record comes.
  struct Values {
    std::uint64_t number = 0;
    std::string path;  // "component/function"
    bool started = false;
    std::uint32_t nargout = 0;
    std::vector<boost::shared_ptr<hyArray>> inputs;
    bool done = false;
    orv::in_veltra::RequestDoneInfo done_info;
  };
  struct Entry {
    orv::in_veltra::RequestRecord record;
    boost::optional<Values> values;
    std::string line;  // as written; large arrays' values follow on lines of their own
  };

  Values& values_of(std::uint64_t number);
  std::string result_line(const orv::in_veltra::RequestRecord& record, Clock::time_point at) const;
  void remember(Entry&& entry);

  Detail detail_;
  std::deque<Values> waiting_;  // in order of their first event
  std::deque<Entry> history_;   // the last kHistory written
  boost::optional<std::uint64_t> run_;  // of the last record written
  std::uint64_t written_ = 0;
};

// "2026-05-02T10:15:03.123", local time.
std::string iso_time(RequestJournal::Clock::time_point at);

}  // namespace kyzor::demo
