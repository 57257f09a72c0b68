#include "detail/RequestRecorder.hpp"

#include <atomic>
#include <utility>

namespace orv::in_veltra::detail {

namespace request_broker = orv::master::request_broker;

RequestRecorder::RequestRecorder(boost::shared_ptr<ServerLifetime> lifetime, std::shared_ptr<RecordTap> tap)
    : lifetime_(std::move(lifetime)), tap_(std::move(tap)) {}

RequestRecorder::Connection RequestRecorder::connect(RecordListener listener) {
  const std::lock_guard lock(mutex_);
  auto slots = std::make_shared<Slots>(*slots_);
  const std::uint64_t id = next_id_++;
  slots->push_back(Slot{id, std::move(listener)});
  boost::signals2::connection handle = handles_.connect([] {});
  slots_ = std::move(slots);
  listeners_.store(slots_->size(), std::memory_order_relaxed);
  return {std::move(handle), id};
}

void RequestRecorder::disconnect(std::uint64_t id) noexcept {
  try {
    const std::lock_guard lock(mutex_);
    auto slots = std::make_shared<Slots>();
    slots->reserve(slots_->size());
    for (const Slot& slot : *slots_) {
      if (slot.id != id) slots->push_back(slot);
    }
    slots_ = std::move(slots);
    listeners_.store(slots_->size(), std::memory_order_relaxed);
  } catch (...) {
    // Out of memory: the listener stays in the list; it receives records
    // its subscription no longer reports.
  }
}

bool RequestRecorder::wanted() const noexcept {
  return (tap_ && tap_->wants_records()) || listeners_.load(std::memory_order_relaxed) > 0;
}

void RequestRecorder::call_listeners(const RequestRecord& record) noexcept {
  if (listeners_.load(std::memory_order_relaxed) == 0) return;
  std::shared_ptr<const Slots> slots;
  {
    const std::lock_guard lock(mutex_);
    slots = slots_;
  }
  // Listeners are subscribed guarded: none throws.
  for (const Slot& slot : *slots) slot.listener(record);
}

void RequestRecorder::emit(const RequestTrace& trace) noexcept {
  const auto send = [&] {
    if (tap_) tap_->recorded(trace);
    call_listeners(trace.record);
  };
  try {
    if (lifetime_) {
      lifetime_->run_if_alive(send);
    } else {
      send();
    }
  } catch (...) {
    // The lifetime's lock failed: the record is lost.
  }
}

void RequestRecorder::emit(const RequestRecord& record) noexcept {
  if (listeners_.load(std::memory_order_relaxed) == 0) return;
  try {
    if (lifetime_) {
      lifetime_->run_if_alive([&] { call_listeners(record); });
    } else {
      call_listeners(record);
    }
  } catch (...) {
  }
}

std::uint64_t RequestRecorder::begin_run() noexcept {
  static std::atomic<std::uint64_t> runs{0};
  return runs.fetch_add(1) + 1;
}

void take_exchange(RequestRecord& record, request_broker::ExchangeRecord& exchange) {
  record.method = std::move(exchange.method);
  record.target = std::move(exchange.target);
  record.peer_address = std::move(exchange.peer);
  record.forwarded_for = std::move(exchange.forwarded_for);
  record.proxy_request_id = std::move(exchange.proxy_request_id);
  if (record.component.empty() && record.function.empty()) {
    record.component = std::move(exchange.component);
    record.function = std::move(exchange.function);
  }
  record.content_type = std::move(exchange.content_type);
  if (!record.request_id) record.request_id = exchange.request_number;
  record.body_bytes = exchange.body_bytes;
  record.received_at = wall_time_of(exchange.first_byte);
  take_answer(record, exchange);
}

void take_answer(RequestRecord& record, request_broker::ExchangeRecord& exchange) {
  record.status = exchange.status;
  record.error_code = std::move(exchange.code);
  record.error_message = std::move(exchange.message);
  record.reason = std::move(exchange.reason);
  record.answer_bytes = exchange.answer_bytes;
}

RequestOutcome outcome_without_call(const request_broker::ExchangeRecord& exchange) noexcept {
  using Ending = request_broker::ExchangeRecord::Ending;
  switch (exchange.ending) {
    case Ending::client_gone:
    case Ending::cut_off: return RequestOutcome::cancelled_for_client;
    case Ending::stopped: return RequestOutcome::stopped;
    case Ending::answered: break;
  }
  if (exchange.code == "service_stopping") return RequestOutcome::stopped;
  return exchange.status < 400 ? RequestOutcome::answered : RequestOutcome::refused;
}

std::chrono::system_clock::time_point wall_time_of(std::chrono::steady_clock::time_point at) noexcept {
  const auto ago = std::chrono::steady_clock::now() - at;
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
}

}  // namespace orv::in_veltra::detail
