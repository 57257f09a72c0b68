#include "detail/RequestHistory.hpp"

#include "orv/master/request_broker/error_code.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include "hyarray/hyArray.hpp"

#include <algorithm>
#include <cstring>
#include <set>

namespace orv::in_veltra::detail {

namespace request_broker = orv::master::request_broker;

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
    return {code->get() == broker::code::component_not_found ? 404u : 500u, code->name()};
  }
  return {500, "internal_error"};
}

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

std::string_view lasting_content_type(std::string_view type) {
  static constexpr std::string_view known[] = {"application/json", "application/x-google-protobuf"};
  for (const std::string_view k : known) {
    if (type == k) return k;
  }
  static std::mutex mutex;
  static std::set<std::string, std::less<>> others;
  const std::lock_guard lock(mutex);
  return *others.emplace(type).first;
}

void RequestHistory::set_limits(std::size_t count, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  count_limit_ = count;
  byte_limit_ = bytes;
  keep_within_limits();
}

void RequestHistory::accept(RequestRecord& record) {
  ++in_flight_;
  record.copy_body = keeps() && record.body_bytes + record_bytes <= byte_limit();
  if (keeps() && !record.copy_body) record.body_note = "not kept: larger than the history's byte limit";
}

void RequestHistory::body_complete(RequestRecord& record, CapturedBytes body) {
  record.body_complete = RequestRecord::clock::now();
  ++waiting_for_host_;
  bytes_buffered_ += record.body_bytes;
  if (record.copy_body) record.body = std::move(body);
}

void RequestHistory::started(RequestRecord& record, std::uint32_t nargout,
                             const std::vector<boost::shared_ptr<hyArray>>& inputs) {
  record.started = RequestRecord::clock::now();
  record.nargout = nargout;
  for (const auto& input : inputs) record.inputs.push_back(ArraySummary::of(input.get()));
  if (record.body_complete) {
    --waiting_for_host_;
    bytes_buffered_ -= record.body_bytes;
  }
}

bool RequestHistory::answered(const std::shared_ptr<RequestRecord>& handle, const boost::system::error_code& ec,
                              const boost::intrusive_ptr<request_broker::Response>& response) {
  RequestRecord& record = *handle;
  if (record.answered) return false;
  record.answered = RequestRecord::clock::now();
  --in_flight_;
  if (record.body_complete && !record.started) {
    --waiting_for_host_;
    bytes_buffered_ -= record.body_bytes;
  }
  const AnswerStatus status = answer_status(ec);
  record.status = status.status;
  record.code = status.code;
  const std::size_t size = response ? response->body_size() : 0;
  if (ec && response) {
    // The response of an error answer is its reason.
    for (const auto& piece : response->body()) record.reason.append(static_cast<const char*>(piece.data()), piece.size());
  }
  if (!ec) record.answer_bytes = size;

  const std::lock_guard lock(mutex_);
  if (keeps()) {
    if (!ec && response) {
      if (size + record_bytes <= byte_limit()) {
        record.answer = response;
      } else {
        record.answer_note = "not kept: larger than the history's byte limit";
      }
    }
    if (!record.copy_body) record.body = {};
    record.kept = true;
    kept_.push_back(handle);
    kept_bytes_ += bytes_of(record);
    for (auto it = pending_replays_.begin(); it != pending_replays_.end(); ++it) {
      if (it->first == record.number) {
        record.replay_of = it->second;
        pending_replays_.erase(it);
        break;
      }
    }
    keep_within_limits();
  }
  if (ec) {
    settle(record, record.started ? "failed" : "refused");
    return true;
  }
  if (!record.started) {
    settle(record, "answered");
    return true;
  }
  return false;
}

bool RequestHistory::done(RequestRecord& record, const std::vector<boost::shared_ptr<hyArray>>& outputs,
                          const boost::optional<ErrorInfo>& error) {
  ArraySummaries summaries;
  for (const auto& output : outputs) summaries.push_back(ArraySummary::of(output.get()));
  const std::lock_guard lock(mutex_);
  record.done = true;
  record.outputs = std::move(summaries);
  record.error = error;
  if (!record.answered || !record.outcome.empty()) return false;
  settle(record, record.error ? "failed" : "answered");
  return true;
}

void RequestHistory::mark_replay(std::uint64_t number, std::uint64_t of) {
  const std::lock_guard lock(mutex_);
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if ((*it)->number == number) {
      (*it)->replay_of = of;
      return;
    }
  }
  pending_replays_.emplace_back(number, of);
}

RequestCounters RequestHistory::counters() const {
  RequestCounters counters;
  counters.in_flight = in_flight_;
  counters.waiting_for_host = waiting_for_host_;
  counters.bytes_buffered = bytes_buffered_;
  counters.refused = refused_;
  const std::lock_guard lock(mutex_);
  counters.answered = answered_;
  counters.failed = failed_;
  counters.history_requests = kept_.size();
  counters.history_bytes = kept_bytes_;
  return counters;
}

boost::optional<RequestRecord> RequestHistory::find(std::uint64_t number) const {
  const std::lock_guard lock(mutex_);
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if ((*it)->number == number) return **it;
  }
  return boost::none;
}

std::vector<RequestRecord> RequestHistory::records() const {
  const std::lock_guard lock(mutex_);
  std::vector<RequestRecord> copies;
  copies.reserve(kept_.size());
  for (const auto& record : kept_) copies.push_back(*record);
  return copies;
}

RequestRecord RequestHistory::snapshot(const RequestRecord& record) const {
  const std::lock_guard lock(mutex_);
  return record;
}

void RequestHistory::clear() {
  const std::lock_guard lock(mutex_);
  for (const auto& record : kept_) release(*record);
  kept_.clear();
  kept_bytes_ = 0;
  pending_replays_.clear();
}

void RequestHistory::keep_within_limits() {
  while (!kept_.empty() && (kept_.size() > count_limit() || kept_bytes_ > byte_limit())) {
    RequestRecord& oldest = *kept_.front();
    kept_bytes_ -= bytes_of(oldest);
    release(oldest);
    kept_.pop_front();
  }
}

void RequestHistory::release(RequestRecord& record) {
  record.kept = false;
  if (record.body) record.body_note = "dropped from the history";
  if (record.answer) record.answer_note = "dropped from the history";
  record.body = {};
  record.answer.reset();
}

std::size_t RequestHistory::bytes_of(const RequestRecord& record) const {
  return record_bytes + record.body.size + (record.answer ? record.answer->body_size() : 0);
}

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
