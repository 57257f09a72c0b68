#include "detail/RequestHistory.hpp"

#include "orv/master/request_broker/error_code.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include "hyarray/hyArray.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace orv::in_veltra::detail {

namespace request_broker = orv::master::request_broker;

// Dimensions that the array lacks stay 0. A 3x4x5 array gives rows 3, columns 4 and
// more_dimensions {5}; a matrix leaves that vector empty and so unallocated.
ArraySummary ArraySummary::of(const hyArray* array) {
  ArraySummary summary;
  summary.class_id = hyGetClassID(array);
  const std::size_t* dimensions = hyGetDimensions(array);
  const std::size_t rank = hyGetNumberOfDimensions(array);
  if (rank > 0) summary.rows = dimensions[0];
  if (rank > 1) summary.columns = dimensions[1];
  if (rank > 2) summary.more_dimensions.assign(dimensions + 2, dimensions + rank);
  summary.complex = hyIsComplex(array);
  summary.sparse = hyIsSparse(array);
  return summary;
}

AnswerStatus answer_status(const boost::system::error_code& ec) {
  using worker = orv::worker_protocol::error_code;
  using broker = orv::master::request_broker::error_code;
  if (!ec) return {200, ""};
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
      case broker::code::serialization_error: break;
    }
    return {500, code->name()};
  }
  return {500, "internal_error"};
}

// The bytes are left uninitialized, so the caller must fill all of them. The writable pointer is
// taken before the move because CapturedBytes exposes the data only as const; it stays valid while
// some copy of the CapturedBytes lives.
std::pair<CapturedBytes, char*> CapturedBytes::allocate(std::size_t size) {
  std::shared_ptr<char[]> data = std::make_shared_for_overwrite<char[]>(size);
  char* bytes = data.get();
  return {CapturedBytes{std::move(data), size}, bytes};
}

CapturedBytes CapturedBytes::copy_of(std::string_view bytes) {
  auto [captured, room] = allocate(bytes.size());
  std::memcpy(room, bytes.data(), bytes.size());
  return captured;
}

// The known types are returned without a lock. The result views the literal or the interned
// string, never the caller's `type`, which may go away.
std::string_view lasting_content_type(std::string_view type) {
  static constexpr std::string_view known[] = {"application/json", "application/x-google-protobuf"};
  for (const std::string_view k : known) {
    if (type == k) return k;
  }
  static std::mutex mutex;
  static std::set<std::string, std::less<>> others;
  const std::lock_guard lock(mutex);
  // A set's nodes do not move when others are added, so views handed out earlier stay valid; a
  // type seen before yields its existing node.
  return *others.emplace(type).first;
}

void RequestHistory::set_limits(std::size_t count, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  count_limit_ = count;
  byte_limit_ = bytes;
  if (!keeps()) {
    clear_locked();
    kept_.set_capacity(0);
    return;
  }
  // Comes before the capacity shrinks: drop_oldest keeps kept_bytes_ and first_entry_ in step,
  // whereas the buffer would discard surplus records without either being adjusted.
  keep_within_limits();
  // Slots past a lowered count bound are given back.
  if (kept_.capacity() > count) kept_.rset_capacity(count);
}

void RequestHistory::accept(RequestRecord& record) {
  accepted_.fetch_add(1, std::memory_order_relaxed);
  // The fixed share counts too: with the default limit of 67108864 bytes, a body of up to 67108352
  // is copied.
  record.copy_body = keeps() && record.body_bytes + record_bytes <= byte_limit();
  if (keeps() && !record.copy_body) record.body_note = "not kept: larger than the history's byte limit";
}

void RequestHistory::body_complete(RequestRecord& record, CapturedBytes body) {
  record.body_complete = RequestRecord::clock::now();
  if (record.copy_body && body) record.body = std::move(body);
}

void RequestHistory::started(RequestRecord& record, std::uint32_t nargout,
                             const std::vector<boost::shared_ptr<hyArray>>& inputs) {
  record.started = RequestRecord::clock::now();
  record.nargout = nargout;
  for (const auto& input : inputs) record.inputs.push_back(ArraySummary::of(input.get()));
}

bool RequestHistory::answered(RequestRecord& record, const boost::system::error_code& ec,
                              const boost::intrusive_ptr<request_broker::Response>& response) {
  const RequestRecord::clock::time_point now = RequestRecord::clock::now();
  const AnswerStatus status = answer_status(ec);
  const std::size_t size = response ? response->body_size() : 0;
  std::string reason;
  if (ec && response) {
    // The response of an error answer is its reason.
    for (const auto& piece : response->body()) reason.append(static_cast<const char*>(piece.data()), piece.size());
  }

  const std::lock_guard lock(mutex_);
  // Only the first answer counts; a repeated one changes neither the record nor the counters.
  if (record.answered) return false;
  record.answered = now;
  ++ended_;
  record.status = status.status;
  record.code = status.code;
  record.reason = std::move(reason);
  if (!ec) record.answer_bytes = size;
  // A mark_replay that came before the answer left its mark here; it is used up now, before the
  // record is copied into the ring.
  for (auto it = pending_replays_.begin(); it != pending_replays_.end(); ++it) {
    if (it->first == record.number) {
      record.replay_of = it->second;
      pending_replays_.erase(it);
      break;
    }
  }
  // A 200 answer to a call the host began settles with its done event.
  const char* outcome = ec                ? (record.started ? "failed" : "refused")
                        : !record.started ? "answered"
                        : record.done     ? (record.error ? "failed" : "answered")
                                          : nullptr;
  // Settled before keep, so that the copy in the ring carries the outcome as well.
  if (outcome != nullptr) settle(record, outcome);
  if (keeps()) {
    if (!ec && response) {
      if (size + record_bytes <= byte_limit()) {
        // Shares the response by reference count; its body is not copied.
        record.answer = response;
      } else {
        record.answer_note = "not kept: larger than the history's byte limit";
      }
    }
    if (!record.copy_body) record.body = {};
    keep(record);
  }
  return outcome != nullptr;
}

bool RequestHistory::done(RequestRecord& record, const std::vector<boost::shared_ptr<hyArray>>& outputs,
                          const boost::optional<ErrorInfo>& error) {
  ArraySummaries summaries;
  for (const auto& output : outputs) summaries.push_back(ArraySummary::of(output.get()));
  const std::lock_guard lock(mutex_);
  record.done = true;
  record.outputs = std::move(summaries);
  record.error = error;
  // An error answer has set the outcome already, so a later done event does not count the request
  // twice. If done comes before the answer, answered settles instead.
  const bool settles = record.answered && record.outcome.empty();
  if (settles) settle(record, record.error ? "failed" : "answered");
  // The ring holds a copy made at the answer, so what the done event brings has to be written
  // there too.
  if (RequestRecord* copy = kept_copy(record)) {
    copy->done = true;
    copy->outputs = record.outputs;
    copy->error = record.error;
    copy->outcome = record.outcome;
  }
  return settles;
}

// An answered record was added to ended_ by answered; counting it again would make in_flight too
// low.
void RequestHistory::dropped(const RequestRecord& record) {
  if (record.answered) return;
  const std::lock_guard lock(mutex_);
  ++ended_;
}

void RequestHistory::mark_replay(std::uint64_t number, std::uint64_t of) {
  const std::lock_guard lock(mutex_);
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->number == number) {
      it->replay_of = of;
      return;
    }
  }
  // Not in the ring: the mark waits until answered meets this number.
  pending_replays_.emplace_back(number, of);
}

// One lock covers the settled counters and the history's fill, so they belong to the same moment.
// ended_ is read first because the subtraction is unsigned: 10 accepted and 7 ended give 3 in
// flight, but an ended count newer than the accepted one could wrap around.
RequestCounters RequestHistory::counters() const {
  RequestCounters counters;
  std::uint64_t ended = 0;
  {
    const std::lock_guard lock(mutex_);
    counters.answered = answered_;
    counters.failed = failed_;
    counters.refused = refused_;
    ended = ended_;
    counters.history_requests = kept_.size();
    counters.history_bytes = kept_bytes_;
  }
  // These requests never entered accepted_ or ended_, so they add to the refused count without
  // affecting in_flight.
  counters.refused += refused_unnumbered_.load(std::memory_order_relaxed);
  // Read after the ended ones, each of which was accepted before it ended.
  counters.in_flight = accepted_.load() - ended;
  return counters;
}

boost::optional<RequestRecord> RequestHistory::find(std::uint64_t number) const {
  const std::lock_guard lock(mutex_);
  // Searches from the newest, where recent requests are found soonest.
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->number == number) return *it;
  }
  return boost::none;
}

std::vector<RequestRecord> RequestHistory::records() const {
  const std::lock_guard lock(mutex_);
  return std::vector<RequestRecord>(kept_.begin(), kept_.end());
}

RequestRecord RequestHistory::snapshot(const RequestRecord& record) const {
  const std::lock_guard lock(mutex_);
  const RequestRecord* copy = kept_copy(record);
  return copy != nullptr ? *copy : record;
}

void RequestHistory::clear() {
  const std::lock_guard lock(mutex_);
  clear_locked();
}

void RequestHistory::clear_locked() {
  // Moves past the dropped entries, so that a request still holding an old entry number finds no
  // copy instead of another request's record.
  first_entry_ += kept_.size();
  kept_.clear();
  kept_bytes_ = 0;
  pending_replays_.clear();
}

// Entry numbers run without gaps through the ring, so the difference is the index. With
// first_entry_ 5 and three records kept, entry 7 is at index 2, while entry 4 has been dropped.
// The pointer holds only until the ring next changes.
const RequestRecord* RequestHistory::kept_copy(const RequestRecord& record) const {
  if (!record.kept || record.entry < first_entry_ || record.entry - first_entry_ >= kept_.size()) return nullptr;
  return &kept_[record.entry - first_entry_];
}

RequestRecord* RequestHistory::kept_copy(const RequestRecord& record) {
  return const_cast<RequestRecord*>(std::as_const(*this).kept_copy(record));
}

void RequestHistory::keep(RequestRecord& record) {
  // Set before the push, so that both the request's record and its copy carry the mark and the
  // number.
  record.kept = true;
  record.entry = first_entry_ + kept_.size();
  // A buffer without slots counts as full, so the first record allocates some. With a count bound
  // of 200 the capacity goes 16, 32, 64, 128, 200; only then does a new record push out the
  // oldest.
  if (kept_.full()) {
    if (kept_.capacity() < count_limit()) {
      // Slots are added as records come, up to the count bound.
      kept_.set_capacity(std::min(count_limit(), std::max<std::size_t>(16, 2 * kept_.capacity())));
    } else {
      drop_oldest();
    }
  }
  kept_.push_back(record);
  kept_bytes_ += bytes_of(record);
  // The record just added may go as well, when its body and answer fit the byte limit singly but
  // not together.
  keep_within_limits();
}

void RequestHistory::drop_oldest() {
  kept_bytes_ -= bytes_of(kept_.front());
  kept_.pop_front();
  ++first_entry_;
}

void RequestHistory::keep_within_limits() {
  while (!kept_.empty() && (kept_.size() > count_limit() || kept_bytes_ > byte_limit())) drop_oldest();
}

// Must give the same figure when a record is kept and when it is dropped, or kept_bytes_ would
// drift. The done event and mark_replay change only fields that are not counted here.
std::size_t RequestHistory::bytes_of(const RequestRecord& record) {
  return record_bytes + record.body.size + (record.answer ? record.answer->body_size() : 0);
}

// Callers make sure that a record gets here once, since each call raises a counter. Any outcome
// other than "answered" or "failed" counts as refused.
void RequestHistory::settle(RequestRecord& record, const char* outcome) {
  record.outcome = outcome;
  if (record.outcome == "answered") {
    ++answered_;
  } else if (record.outcome == "failed") {
    ++failed_;
  } else {
    ++refused_;
  }
}

}  // namespace orv::in_veltra::detail
