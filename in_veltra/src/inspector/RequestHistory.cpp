/*
 * Settles each request's record into counters and a bounded ring of kept requests, and turns error
 * codes into HTTP statuses. A request is first counted by accepted(); recorded() then counts its
 * outcome and, when it is to be kept, adds it to the ring, which find(), records() and counters()
 * read under the same mutex. A replay's mark and its record may come in either order, so
 * mark_replay() leaves a pending mark for recorded() to pick up. The byte total has to follow the
 * ring at every insertion and removal.
 */
#include "inspector/RequestHistory.hpp"

#include "orv/master/request_broker/error_code.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <algorithm>
#include <utility>

namespace orv::in_veltra::detail {
namespace {

// Replays whose record is awaited, at most; the oldest go first.
constexpr std::size_t max_pending_replays = 1024;

}  // namespace

AnswerStatus answer_status(const boost::system::error_code& ec) {
  using worker = orv::worker_protocol::error_code;
  using broker = orv::master::request_broker::error_code;
  if (!ec) return {200, ""};
  // Codes that blame the request's content give 400, work_type_error gives 404 and the other
  // worker codes 500. An error that neither code family recognises falls through to
  // "internal_error" at the end.
  if (const auto code = worker::from_system(ec)) {
    const worker::code c = code->get();
    const bool bad_request = c == worker::code::invalid_json || c == worker::code::invalid_message ||
                             c == worker::code::no_nargout || c == worker::code::no_rhs ||
                             c == worker::code::invalid_rhs;
    return {bad_request ? 400u : c == worker::code::work_type_error ? 404u : 500u, code->name()};
  }
  if (const auto code = broker::from_system(ec)) {
    switch (code->get()) {
      case broker::code::component_not_found: return {404, code->name()};
      case broker::code::service_busy: return {503, code->name()};
      case broker::code::payload_too_large: return {413, code->name()};
      // Leaves the switch for the 500 below, which still carries the code's name.
      case broker::code::serialization_error: break;
    }
    return {500, code->name()};
  }
  return {500, "internal_error"};
}

void RequestHistory::set_limits(std::size_t count, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  count_limit_ = count;
  byte_limit_ = bytes;
  // The bounds are stored before this test because keeps() reads them. It calls clear_locked(),
  // not clear(): the mutex is already held, and a std::mutex must not be locked twice by one
  // thread.
  if (!keeps()) {
    clear_locked();
    kept_.set_capacity(0);
    return;
  }
  keep_within_limits();
  // Slots past a lowered count bound are given back.
  if (kept_.capacity() > count) kept_.rset_capacity(count);
}

bool RequestHistory::recorded(const RequestTrace& trace, bool keep) {
  const RequestRecord& record = trace.record;
  // From here on keep implies that request_id is set, which the dereference in the pending search
  // relies on.
  keep = keep && keeps() && record.request_id.has_value();
  KeptRequest kept;
  if (keep) {
    kept.trace = trace;
    // The body is shown as it came: a body that was not copied whole is
    // not kept.
    if (kept.trace.body.size != record.body_bytes) kept.trace.body = {};
    // With a byte limit of 1000, a body of 488 bytes still fits (488 + 512 = 1000), while one of
    // 489 gets the longer note.
    if (!kept.trace.body && record.body_bytes > 0) {
      kept.body_note = keeps_body(record.body_bytes) ? "not kept" : "not kept: larger than the history's byte limit";
    }
    if (kept.trace.answer && kept.trace.answer->body_size() + record_bytes > byte_limit()) {
      kept.trace.answer.reset();
      kept.answer_note = "not kept: larger than the history's byte limit";
    }
  }

  const std::lock_guard lock(mutex_);
  // Records of requests that accepted() did not count stay out of ended_; otherwise the unsigned
  // subtraction in counters() could wrap.
  if (trace.tap_accepted) ++ended_;
  switch (record.outcome) {
    case RequestOutcome::answered: ++answered_; break;
    case RequestOutcome::failed: ++failed_; break;
    case RequestOutcome::refused: ++refused_; break;
    case RequestOutcome::cancelled_for_client: ++cancelled_; break;
    case RequestOutcome::stopped: ++stopped_; break;
  }
  if (!keep) return false;
  for (auto it = pending_replays_.begin(); it != pending_replays_.end(); ++it) {
    if (it->first == *record.request_id) {
      kept.replay_of = it->second;
      pending_replays_.erase(it);
      break;
    }
  }
  if (kept_.full()) {
    // A ring of capacity 0 is full as well. With the default bound of 200 the capacity goes 16,
    // 32, 64, 128, 200. After that the oldest is dropped explicitly, because push_back on a full
    // ring would overwrite it without taking its bytes off kept_bytes_.
    if (kept_.capacity() < count_limit()) {
      // Slots are added as requests come, up to the count bound.
      kept_.set_capacity(std::min(count_limit(), std::max<std::size_t>(16, 2 * kept_.capacity())));
    } else {
      drop_oldest();
    }
  }
  // Measured before the move, which may leave kept without its body and answer.
  kept_bytes_ += bytes_of(kept);
  kept_.push_back(std::move(kept));
  keep_within_limits();
  return true;
}

void RequestHistory::mark_replay(std::uint64_t number, std::uint64_t of) {
  const std::lock_guard lock(mutex_);
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->trace.record.request_id == number) {
      it->replay_of = of;
      return;
    }
  }
  if (pending_replays_.size() == max_pending_replays) pending_replays_.erase(pending_replays_.begin());
  pending_replays_.emplace_back(number, of);
}

RequestCounters RequestHistory::counters() const {
  RequestCounters counters;
  std::uint64_t ended = 0;
  {
    const std::lock_guard lock(mutex_);
    counters.answered = answered_;
    counters.failed = failed_;
    counters.refused = refused_;
    counters.cancelled = cancelled_;
    counters.stopped = stopped_;
    ended = ended_;
    counters.history_requests = kept_.size();
    counters.history_bytes = kept_bytes_;
  }
  // Read after the ended ones, each of which was accepted before it ended.
  counters.in_flight = accepted_.load() - ended;
  return counters;
}

boost::optional<KeptRequest> RequestHistory::find(std::uint64_t number) const {
  const std::lock_guard lock(mutex_);
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->trace.record.request_id == number) return *it;
  }
  return boost::none;
}

std::vector<KeptRequest> RequestHistory::records() const {
  const std::lock_guard lock(mutex_);
  return std::vector<KeptRequest>(kept_.begin(), kept_.end());
}

void RequestHistory::clear() {
  const std::lock_guard lock(mutex_);
  clear_locked();
}

// Pending marks go too: once numbers start again, an old mark would attach itself to a new request
// with the same number.
void RequestHistory::clear_locked() {
  kept_.clear();
  kept_bytes_ = 0;
  pending_replays_.clear();
}

void RequestHistory::drop_oldest() {
  kept_bytes_ -= bytes_of(kept_.front());
  kept_.pop_front();
}

void RequestHistory::keep_within_limits() {
  while (!kept_.empty() && (kept_.size() > count_limit() || kept_bytes_ > byte_limit())) drop_oldest();
}

// A 100-byte body with a 1000-byte answer counts 1612. The result must not change while a request
// is kept, since drop_oldest() subtracts what recorded() added.
std::size_t RequestHistory::bytes_of(const KeptRequest& kept) {
  return record_bytes + kept.trace.body.size + (kept.trace.answer ? kept.trace.answer->body_size() : 0);
}

}  // namespace orv::in_veltra::detail
