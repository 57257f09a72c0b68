// What the inspector knows of the requests: every request in flight (for
// the counters and to match the host's start and done events to it) and a
// bounded history of the last ones, with their bodies and answers.
//
// The history is bounded by a count and a byte total (bodies, answers and a
// fixed share for each record); past either bound the oldest records go
// first. A body or answer larger than the byte bound is not kept (the
// record says so). With either bound 0 the history is off: no record is
// kept and no body is copied.
//
// Ownership: records are shared by the history and the request wrappers
// that fill them; snapshots share the kept bodies and answers (immutable
// once kept), so that reading a record copies no body.
// Thread safety: every operation may be called from any thread; one mutex
// guards the maps, the counters and every record's fields.
#pragma once

#include "orv/in_veltra/ErrorInfo.hpp"
#include "orv/master/request_broker/Response.hpp"

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct hyArray;

namespace orv::in_veltra::detail {

// The class and dimensions of one input or output.
struct ArraySummary {
  std::string class_name;  // hyGetClassName: "double", "cell", ...
  std::vector<std::size_t> size;
  bool complex = false;
  bool sparse = false;

  static ArraySummary of(const hyArray* array);
};

// What the inspector shows of one request. Times are those of the steady
// clock; `accepted_time` is the wall clock's for display.
struct RequestRecord {
  using clock = std::chrono::steady_clock;

  std::uint64_t number = 0;
  std::string component;
  std::string function;
  std::string content_type;
  std::size_t body_bytes = 0;  // as announced
  boost::optional<std::uint64_t> replay_of;
  std::chrono::system_clock::time_point accepted_time;
  clock::time_point accepted;
  boost::optional<clock::time_point> body_complete;
  boost::optional<clock::time_point> started;
  boost::optional<clock::time_point> answered;

  // The body as received, when kept; else why not (empty while it comes).
  std::shared_ptr<const std::string> body;
  std::string body_note;

  // The host's start event.
  boost::optional<std::uint32_t> nargout;
  std::vector<ArraySummary> inputs;
  // The host's done event.
  bool done = false;
  std::vector<ArraySummary> outputs;
  boost::optional<ErrorInfo> error;

  // The answer: its status, the error code's name and reason for an error
  // answer, the body of a 200 answer when kept (else why not).
  unsigned status = 0;
  std::string code;
  std::string reason;
  std::size_t answer_bytes = 0;
  boost::intrusive_ptr<const orv::master::request_broker::Response> answer;
  std::string answer_note;

  // How the request ended up: "answered" (outputs), "failed" (a host
  // error, or an answer the outputs could not be written into), "refused"
  // (an error answer before the host ran); empty while it is not known.
  std::string outcome;

  // The history's own marks: the record is among the kept ones; its body
  // was to be copied.
  bool kept = false;
  bool copy_body = false;
};

// The counters of GET /_/status.
struct RequestCounters {
  std::uint64_t answered = 0;
  std::uint64_t failed = 0;
  std::uint64_t refused = 0;
  std::uint64_t in_flight = 0;
  // Calls whose body is complete and which the host has not begun, and
  // the bytes of their bodies.
  std::uint64_t waiting_for_host = 0;
  std::uint64_t bytes_buffered = 0;
  // The history's fill.
  std::uint64_t history_requests = 0;
  std::uint64_t history_bytes = 0;
};

// The status and the code's name of an answer with `ec` (success: 200,
// ""), as the HTTP service answers them.
struct AnswerStatus {
  unsigned status;
  std::string code;
};
AnswerStatus answer_status(const boost::system::error_code& ec);

class RequestHistory {
 public:
  static constexpr std::size_t default_count_limit = 200;
  static constexpr std::size_t default_byte_limit = std::size_t{64} << 20;
  // What each kept record counts for besides its body and answer.
  static constexpr std::size_t record_bytes = 512;

  // A history with the default bounds, on.
  RequestHistory() = default;

  // Sets the bounds and drops the oldest records past them; 0 for either
  // turns the history off and drops every record.
  void set_limits(std::size_t count, std::size_t bytes);
  std::size_t count_limit() const;
  std::size_t byte_limit() const;
  // Whether records are kept (both bounds above 0).
  bool keeps() const;

  // A request was accepted: it counts as in flight and, while the history
  // keeps records, is kept. Returns whether its body is to be copied (it
  // fits the byte bound).
  bool accept(const std::shared_ptr<RequestRecord>& record);
  // Its body is complete; `body` is kept when accept said so (empty else).
  void body_complete(const std::shared_ptr<RequestRecord>& record, std::string body);
  // The host began request `number`; the record, or null for a request
  // accepted before the inspector saw it.
  std::shared_ptr<RequestRecord> started(std::uint64_t number, std::uint32_t nargout,
                                         std::vector<ArraySummary> inputs);
  // The host's done event of request `number`; the record when this
  // settles its outcome, else null.
  std::shared_ptr<RequestRecord> done(std::uint64_t number, std::vector<ArraySummary> outputs,
                                      boost::optional<ErrorInfo> error);
  // The request was answered with `ec` (and `response`, the body of a 200
  // answer or the reason of an error answer). Returns whether this settles
  // its outcome (an error answer, or a 200 answer whose done event came).
  bool answered(const std::shared_ptr<RequestRecord>& record, const boost::system::error_code& ec,
                const boost::intrusive_ptr<orv::master::request_broker::Response>& response);
  // A request refused before it got a request object.
  void refused();
  // Marks request `number` as a replay of request `of`.
  void mark_replay(std::uint64_t number, std::uint64_t of);

  RequestCounters counters() const;
  // A copy of the kept record `number`, or none.
  boost::optional<RequestRecord> find(std::uint64_t number) const;
  // Copies of the kept records, oldest first.
  std::vector<RequestRecord> records() const;
  // A copy of `record` as it is now.
  RequestRecord snapshot(const RequestRecord& record) const;
  // Drops every kept record and forgets the requests in flight (a new
  // start numbers its requests from 0 again); the counters stay.
  void clear();

 private:
  void keep_within_limits();                    // requires mutex_ held
  void release(RequestRecord& record);          // requires mutex_ held
  std::size_t bytes_of(const RequestRecord& record) const;  // requires mutex_ held
  // Sets the outcome and lets the record go from the requests in flight.
  void settle(RequestRecord& record, const char* outcome);  // requires mutex_ held
  void add_kept_bytes(RequestRecord& record, std::size_t bytes);  // requires mutex_ held

  mutable std::mutex mutex_;
  std::size_t count_limit_ = default_count_limit;  // guarded by mutex_
  std::size_t byte_limit_ = default_byte_limit;    // guarded by mutex_
  std::deque<std::shared_ptr<RequestRecord>> kept_;            // guarded by mutex_; oldest first
  std::map<std::uint64_t, std::shared_ptr<RequestRecord>> live_;  // guarded by mutex_; not yet settled
  std::size_t kept_bytes_ = 0;                                    // guarded by mutex_
  RequestCounters counters_;                                      // guarded by mutex_
};

}  // namespace orv::in_veltra::detail
