// What the inspector knows of the requests: the counters of the requests
// in flight and settled, and a bounded history of the last numbered ones,
// as their records came (RequestTrace: the record with a copy of the body
// and the answer).
//
// The history is a ring of kept requests, in the order their records came;
// it grows up to its count bound and then reuses its slots. It is bounded
// by a count and a byte total (bodies, answers and a fixed share for each
// request); past either bound the oldest go first. A body or answer larger
// than the byte bound is not kept (the kept request says so). With either
// bound 0 the history is off: nothing is kept and no body is copied.
//
// Ownership: the slots are the history's; a kept request shares its body
// and answer (never changed) with its copies, so that reading one copies
// no body.
// Thread safety: every operation may be called from any thread; one mutex
// guards the slots and the settled counters. The count of accepted
// requests is atomic.
#pragma once

#include "detail/RequestTrace.hpp"

#include <boost/circular_buffer.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::in_veltra::detail {

// One request the history keeps: its trace, and what the history adds.
struct KeptRequest {
  RequestTrace trace;
  // The request it replayed, when it is a replay.
  boost::optional<std::uint64_t> replay_of;
  // Why the body or the answer is not there (a text of static storage);
  // empty when it is, or there is none.
  std::string_view body_note;
  std::string_view answer_note;
};

// The counters of GET /_/status.
struct RequestCounters {
  std::uint64_t answered = 0;
  std::uint64_t failed = 0;
  std::uint64_t refused = 0;
  std::uint64_t cancelled = 0;  // for their clients
  std::uint64_t stopped = 0;
  // Accepted and not yet over.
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
  // What each kept request counts for besides its body and answer.
  static constexpr std::size_t record_bytes = 512;

  // A history with the default bounds, on.
  RequestHistory() = default;

  // Sets the bounds and drops the oldest past them; 0 for either turns the
  // history off and drops every kept request.
  void set_limits(std::size_t count, std::size_t bytes);
  std::size_t count_limit() const noexcept { return count_limit_.load(); }
  std::size_t byte_limit() const noexcept { return byte_limit_.load(); }
  // Whether requests are kept (both bounds above 0).
  bool keeps() const noexcept { return count_limit() > 0 && byte_limit() > 0; }
  // Whether a body of `bytes` would be kept with its request.
  bool keeps_body(std::size_t bytes) const noexcept { return keeps() && bytes + record_bytes <= byte_limit(); }

  // A request was accepted: it is in flight until its record comes.
  void accepted() noexcept { accepted_.fetch_add(1, std::memory_order_relaxed); }
  // A request's record: counts its outcome (and, when it was counted as
  // accepted, it is no longer in flight); `keep`: a numbered one is kept
  // while the history is on. Returns whether it was kept.
  bool recorded(const RequestTrace& trace, bool keep);

  // Marks request `number` as a replay of request `of`, now or once its
  // record comes.
  void mark_replay(std::uint64_t number, std::uint64_t of);

  // The counters but the queue's figures (left 0).
  RequestCounters counters() const;
  // A copy of the kept request `number`, or none.
  boost::optional<KeptRequest> find(std::uint64_t number) const;
  // Copies of the kept requests, oldest first.
  std::vector<KeptRequest> records() const;
  // Drops every kept request (a new start numbers its requests from 0
  // again); the counters stay.
  void clear();

 private:
  void clear_locked();                                     // requires mutex_ held
  void drop_oldest();                                      // requires mutex_ held
  void keep_within_limits();                               // requires mutex_ held
  static std::size_t bytes_of(const KeptRequest& kept);

  std::atomic<std::size_t> count_limit_{default_count_limit};
  std::atomic<std::size_t> byte_limit_{default_byte_limit};
  // Counted on the HTTP service's thread for each request: on a cache line
  // of its own, away from what the other threads write.
  alignas(64) std::atomic<std::uint64_t> accepted_{0};

  alignas(64) mutable std::mutex mutex_;
  boost::circular_buffer<KeptRequest> kept_;  // guarded by mutex_; oldest first
  std::size_t kept_bytes_ = 0;                // guarded by mutex_
  std::uint64_t ended_ = 0;                   // guarded by mutex_: accepted ones whose record came
  std::uint64_t answered_ = 0;                // guarded by mutex_
  std::uint64_t failed_ = 0;                  // guarded by mutex_
  std::uint64_t refused_ = 0;                 // guarded by mutex_
  std::uint64_t cancelled_ = 0;               // guarded by mutex_
  std::uint64_t stopped_ = 0;                 // guarded by mutex_
  // Replays whose record has not come yet: number -> replayed number.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending_replays_;  // guarded by mutex_
};

}  // namespace orv::in_veltra::detail
