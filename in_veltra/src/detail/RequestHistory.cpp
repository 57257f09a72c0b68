#include "detail/RequestHistory.hpp"

#include "orv/master/request_broker/error_code.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include "hyarray/hyArray.hpp"

#include <algorithm>

namespace orv::in_veltra::detail {

namespace request_broker = orv::master::request_broker;

ArraySummary ArraySummary::of(const hyArray* array) {
  ArraySummary summary;
  summary.class_name = hyGetClassName(array);
  const std::size_t* dimensions = hyGetDimensions(array);
  summary.size.assign(dimensions, dimensions + hyGetNumberOfDimensions(array));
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

void RequestHistory::set_limits(std::size_t count, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  count_limit_ = count;
  byte_limit_ = bytes;
  keep_within_limits();
}

std::size_t RequestHistory::count_limit() const {
  const std::lock_guard lock(mutex_);
  return count_limit_;
}

std::size_t RequestHistory::byte_limit() const {
  const std::lock_guard lock(mutex_);
  return byte_limit_;
}

bool RequestHistory::keeps() const {
  const std::lock_guard lock(mutex_);
  return count_limit_ > 0 && byte_limit_ > 0;
}

bool RequestHistory::accept(const std::shared_ptr<RequestRecord>& record) {
  const std::lock_guard lock(mutex_);
  ++counters_.in_flight;
  live_[record->number] = record;
  if (count_limit_ == 0 || byte_limit_ == 0) return false;
  record->kept = true;
  kept_.push_back(record);
  kept_bytes_ += bytes_of(*record);
  record->copy_body = record->body_bytes + record_bytes <= byte_limit_;
  if (!record->copy_body) record->body_note = "not kept: larger than the history's byte limit";
  keep_within_limits();
  return record->copy_body;
}

void RequestHistory::body_complete(const std::shared_ptr<RequestRecord>& record, std::string body) {
  const std::lock_guard lock(mutex_);
  record->body_complete = RequestRecord::clock::now();
  if (!record->started && !record->answered) {
    ++counters_.waiting_for_host;
    counters_.bytes_buffered += record->body_bytes;
  }
  if (record->kept && record->copy_body) {
    const std::size_t size = body.size();
    record->body = std::make_shared<const std::string>(std::move(body));
    add_kept_bytes(*record, size);
  }
}

std::shared_ptr<RequestRecord> RequestHistory::started(std::uint64_t number, std::uint32_t nargout,
                                                       std::vector<ArraySummary> inputs) {
  const std::lock_guard lock(mutex_);
  const auto it = live_.find(number);
  if (it == live_.end()) return nullptr;
  RequestRecord& record = *it->second;
  record.started = RequestRecord::clock::now();
  record.nargout = nargout;
  record.inputs = std::move(inputs);
  if (record.body_complete && !record.answered) {
    --counters_.waiting_for_host;
    counters_.bytes_buffered -= record.body_bytes;
  }
  return it->second;
}

std::shared_ptr<RequestRecord> RequestHistory::done(std::uint64_t number, std::vector<ArraySummary> outputs,
                                                    boost::optional<ErrorInfo> error) {
  const std::lock_guard lock(mutex_);
  const auto it = live_.find(number);
  if (it == live_.end()) return nullptr;
  const std::shared_ptr<RequestRecord> record = it->second;
  record->done = true;
  record->outputs = std::move(outputs);
  record->error = std::move(error);
  if (!record->answered || !record->outcome.empty()) return nullptr;
  settle(*record, record->error ? "failed" : "answered");
  return record;
}

bool RequestHistory::answered(const std::shared_ptr<RequestRecord>& record, const boost::system::error_code& ec,
                              const boost::intrusive_ptr<request_broker::Response>& response) {
  const std::lock_guard lock(mutex_);
  if (record->answered) return false;
  record->answered = RequestRecord::clock::now();
  const AnswerStatus status = answer_status(ec);
  record->status = status.status;
  record->code = status.code;
  --counters_.in_flight;
  if (record->body_complete && !record->started) {
    --counters_.waiting_for_host;
    counters_.bytes_buffered -= record->body_bytes;
  }
  const std::size_t size = response ? response->body_size() : 0;
  if (ec) {
    // The response of an error answer is its reason.
    if (response) {
      std::string reason;
      for (const auto& piece : response->body()) reason.append(static_cast<const char*>(piece.data()), piece.size());
      record->reason = std::move(reason);
    }
  } else {
    record->answer_bytes = size;
    if (record->kept && response) {
      if (size + record_bytes <= byte_limit_) {
        record->answer = response;
        add_kept_bytes(*record, size);
      } else {
        record->answer_note = "not kept: larger than the history's byte limit";
      }
    }
  }
  if (ec) {
    settle(*record, record->started ? "failed" : "refused");
    return true;
  }
  if (record->done || !record->started) {
    settle(*record, record->error ? "failed" : "answered");
    return true;
  }
  return false;
}

void RequestHistory::refused() {
  const std::lock_guard lock(mutex_);
  ++counters_.refused;
}

void RequestHistory::mark_replay(std::uint64_t number, std::uint64_t of) {
  const std::lock_guard lock(mutex_);
  if (const auto it = live_.find(number); it != live_.end()) {
    it->second->replay_of = of;
    return;
  }
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if ((*it)->number == number) {
      (*it)->replay_of = of;
      return;
    }
  }
}

RequestCounters RequestHistory::counters() const {
  const std::lock_guard lock(mutex_);
  RequestCounters counters = counters_;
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
  live_.clear();
  counters_.in_flight = 0;
  counters_.waiting_for_host = 0;
  counters_.bytes_buffered = 0;
}

void RequestHistory::keep_within_limits() {
  while (!kept_.empty() && (kept_.size() > count_limit_ || kept_bytes_ > byte_limit_)) {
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
  record.body.reset();
  record.answer.reset();
}

std::size_t RequestHistory::bytes_of(const RequestRecord& record) const {
  return record_bytes + (record.body ? record.body->size() : 0) + (record.answer ? record.answer->body_size() : 0);
}

void RequestHistory::settle(RequestRecord& record, const char* outcome) {
  record.outcome = outcome;
  if (record.outcome == "answered") {
    ++counters_.answered;
  } else if (record.outcome == "failed") {
    ++counters_.failed;
  } else {
    ++counters_.refused;
  }
  const auto it = live_.find(record.number);
  if (it != live_.end() && it->second.get() == &record) live_.erase(it);
}

void RequestHistory::add_kept_bytes(RequestRecord& record, std::size_t bytes) {
  (void)record;
  kept_bytes_ += bytes;
  keep_within_limits();
}

}  // namespace orv::in_veltra::detail
