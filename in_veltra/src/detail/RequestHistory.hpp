// What the inspector knows of the requests: the counters of the requests
// in flight and settled, and a bounded history of the last ones, with their
// bodies and answers.
//
// The history is a ring of records, one slot per request kept, in the
// order they were answered; it grows up to its count bound and then reuses
// its slots. It is bounded by a count and a byte total (bodies, answers and
// a fixed share for each record); past either bound the oldest records go
// first. A body or answer larger than the byte bound is not kept (the record
// says so). With either bound 0 the history is off: no record is kept and
// no body is copied.
//
// A request fills its own record while it runs (see the steps below); its
// answer copies the record into a slot, and the host's done event, which
// follows the answer, completes both. Nothing else happens on the request's
// path: the JSON of a record is made only for a page that asks for it or is
// connected.
//
// Ownership: the slots are the history's; a record shares its kept body
// and answer (immutable once kept) with its copies, so that reading a
// record copies no body.
// Thread safety: every operation may be called from any thread. A record is
// its request's own until answered; from then on, and for the slots, the
// list and the settled counters, one mutex guards. The count of accepted
// requests is atomic.
#pragma once

#include "orv/in_veltra/ErrorInfo.hpp"
#include "orv/master/request_broker/Response.hpp"

#include <boost/circular_buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct hyArray;

namespace orv::in_veltra::detail {

// The class and dimensions of one input or output; a matrix's needs no
// heap storage, since every request makes them.
struct ArraySummary {
  int class_id = 0;  // a hyClassID; its name is hyGetClassNameOf's
  bool complex = false;
  bool sparse = false;
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<std::size_t> more_dimensions;  // past the second

  static ArraySummary of(const hyArray* array);
};
using ArraySummaries = boost::container::small_vector<ArraySummary, 2>;

// Bytes the inspector keeps (a body), in one allocation; shared by the
// record and its copies, never changed.
struct CapturedBytes {
  std::shared_ptr<const char[]> data;
  std::size_t size = 0;

  // Room for `size` bytes, to be filled before it is shared.
  static std::pair<CapturedBytes, char*> allocate(std::size_t size);
  static CapturedBytes copy_of(std::string_view bytes);

  std::string_view view() const noexcept { return {data.get(), size}; }
  explicit operator bool() const noexcept { return data != nullptr; }
};

// What the inspector shows of one request. Times are those of the steady
// clock; `accepted_time` is the wall clock's for display.
struct RequestRecord {
  using clock = std::chrono::steady_clock;

  std::uint64_t number = 0;
  std::string component;
  std::string function;
  std::string_view content_type;  // see lasting_content_type
  std::size_t body_bytes = 0;     // as announced
  boost::optional<std::uint64_t> replay_of;
  std::chrono::system_clock::time_point accepted_time;
  clock::time_point accepted;
  boost::optional<clock::time_point> body_complete;
  boost::optional<clock::time_point> started;
  boost::optional<clock::time_point> answered;

  // The body as received, when kept; else why not (empty while it comes;
  // a text of static storage).
  CapturedBytes body;
  std::string_view body_note;

  // The host's start event.
  boost::optional<std::uint32_t> nargout;
  ArraySummaries inputs;
  // The host's done event.
  bool done = false;
  ArraySummaries outputs;
  boost::optional<ErrorInfo> error;

  // The answer: its status, the error code's name and reason for an error
  // answer, the body of a 200 answer when kept (else why not).
  unsigned status = 0;
  std::string code;
  std::string reason;
  std::size_t answer_bytes = 0;
  boost::intrusive_ptr<const orv::master::request_broker::Response> answer;
  std::string_view answer_note;  // of static storage, as body_note

  // How the request ended up: "answered" (outputs), "failed" (a host
  // error, or an answer the outputs could not be written into), "refused"
  // (an error answer before the host ran); empty while it is not known.
  std::string outcome;

  // The history's own marks: the record was copied into the history, as
  // its entry number `entry`; its body was to be copied.
  bool kept = false;
  std::uint64_t entry = 0;
  bool copy_body = false;
};

// `type` in storage that lasts as long as the process, so that records
// need not copy it: the two types of this system's serializers as they
// stand, any other interned once (serializers are few).
std::string_view lasting_content_type(std::string_view type);

// The counters of GET /_/status.
struct RequestCounters {
  std::uint64_t answered = 0;
  std::uint64_t failed = 0;
  std::uint64_t refused = 0;
  // Accepted and neither answered nor dropped unanswered.
  std::uint64_t in_flight = 0;
  // The server's own queue figures (Server::queue_status): the calls it
  // holds and the bytes of their bodies. Not the history's: the inspector
  // fills them in.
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
  std::size_t count_limit() const noexcept { return count_limit_.load(); }
  std::size_t byte_limit() const noexcept { return byte_limit_.load(); }
  // Whether records are kept (both bounds above 0).
  bool keeps() const noexcept { return count_limit() > 0 && byte_limit() > 0; }

  // The steps of one request, in this order, each on the thread that takes
  // it (the request's own hand-over from thread to thread orders them, so
  // the steps before the answer take no lock):
  // - accept: it counts as in flight; marks whether its body is to be
  //   copied (the history keeps records and the body fits the byte bound);
  void accept(RequestRecord& record);
  // - body_complete, before the request is handed to the host; `body` is
  //   kept when accept said so (empty else; or empty when the record holds
  //   its body already, as a replay's does);
  void body_complete(RequestRecord& record, CapturedBytes body);
  // - started, when the host begins it (none for a request refused before);
  void started(RequestRecord& record, std::uint32_t nargout, const std::vector<boost::shared_ptr<hyArray>>& inputs);
  // - answered, with `ec` and `response` (the body of a 200 answer or the
  //   reason of an error answer): while the history keeps records, a copy
  //   of the record enters it, with the answer. Returns whether this
  //   settles its outcome (an error answer, or a 200 answer to a request
  //   the host never began);
  bool answered(RequestRecord& record, const boost::system::error_code& ec,
                const boost::intrusive_ptr<orv::master::request_broker::Response>& response);
  // - done, the host's done event, which follows the answer: completes the
  //   record and its copy. Returns whether this settles its outcome.
  bool done(RequestRecord& record, const std::vector<boost::shared_ptr<hyArray>>& outputs,
            const boost::optional<ErrorInfo>& error);
  // A request that ends without an answer (its connection went before it
  // was made) is no longer in flight.
  void dropped(const RequestRecord& record);

  // A request refused before it got a request object.
  void refused() noexcept { refused_unnumbered_.fetch_add(1, std::memory_order_relaxed); }
  // Marks request `number` as a replay of request `of`, now or once it is
  // answered.
  void mark_replay(std::uint64_t number, std::uint64_t of);

  // The counters but the queue's figures (left 0).
  RequestCounters counters() const;
  // A copy of the kept record `number`, or none.
  boost::optional<RequestRecord> find(std::uint64_t number) const;
  // Copies of the kept records, oldest first.
  std::vector<RequestRecord> records() const;
  // A copy of `record` as it is now: its copy in the history once it has
  // one there.
  RequestRecord snapshot(const RequestRecord& record) const;
  // Drops every kept record (a new start numbers its requests from 0
  // again); the counters stay.
  void clear();

 private:
  // The kept copy of `record`, or null (not kept, or dropped since).
  const RequestRecord* kept_copy(const RequestRecord& record) const;  // requires mutex_ held
  RequestRecord* kept_copy(const RequestRecord& record);              // requires mutex_ held
  // Copies `record` into a slot, as the newest entry.
  void keep(RequestRecord& record);                        // requires mutex_ held
  void clear_locked();                                     // requires mutex_ held
  void drop_oldest();                                      // requires mutex_ held
  void keep_within_limits();                               // requires mutex_ held
  static std::size_t bytes_of(const RequestRecord& record);
  // Sets the outcome and counts it.
  void settle(RequestRecord& record, const char* outcome);  // requires mutex_ held

  std::atomic<std::size_t> count_limit_{default_count_limit};
  std::atomic<std::size_t> byte_limit_{default_byte_limit};
  // Counted on the HTTP service's thread for each request: on a cache line
  // of its own, away from what the other threads write.
  alignas(64) std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> refused_unnumbered_{0};

  alignas(64) mutable std::mutex mutex_;
  // The slots, oldest first; the first holds entry number first_entry_,
  // the others the numbers after it.
  boost::circular_buffer<RequestRecord> kept_;  // guarded by mutex_
  std::uint64_t first_entry_ = 0;               // guarded by mutex_
  std::size_t kept_bytes_ = 0;                  // guarded by mutex_
  std::uint64_t ended_ = 0;                     // guarded by mutex_: answered or dropped
  std::uint64_t answered_ = 0;                  // guarded by mutex_
  std::uint64_t failed_ = 0;                    // guarded by mutex_
  std::uint64_t refused_ = 0;                   // guarded by mutex_
  // Replays whose request was not answered yet: number -> replayed number.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending_replays_;  // guarded by mutex_
};

}  // namespace orv::in_veltra::detail
