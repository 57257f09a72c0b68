#include "detail/RecordDraft.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace orv::in_veltra::detail {

namespace request_broker = orv::master::request_broker;

RecordDraft::RecordDraft(boost::shared_ptr<RequestRecorder> recorder, std::uint64_t run)
    : recorder_(std::move(recorder)) {
  trace.record.run = run;
}

void RecordDraft::call_part_done() noexcept {
  if (part_in()) finish();
}

void RecordDraft::exchange_ended(request_broker::ExchangeRecord&& exchange, boost::shared_ptr<const void> owner,
                                 boost::asio::io_service& io) noexcept {
  exchange_ = std::move(exchange);
  if (!part_in()) return;
  // Sent after the exchange has gone on, on the same thread.
  try {
    const auto post = [&] {
      boost::asio::post(io, [this, owner = std::move(owner)] { finish(); });
    };
    if (ServerLifetime* lifetime = recorder_->lifetime()) {
      lifetime->run_if_alive(post);
    } else {
      post();
    }
  } catch (...) {
    // Out of memory for the post: the record is lost.
  }
}

RequestOutcome RecordDraft::outcome() const noexcept {
  using Ending = request_broker::ExchangeRecord::Ending;
  if (!call_queued_) return outcome_without_call(exchange_);
  if (client_cancelled_) return RequestOutcome::cancelled_for_client;
  if (exchange_.ending == Ending::stopped || exchange_.code == "service_stopping") return RequestOutcome::stopped;
  const CallEnd end = call_end_.value_or(CallEnd::not_written);
  // What the stop ended: a call it took out of the queue, or one it asked
  // to stop that then failed.
  if (stopping_ && end != CallEnd::outputs && end != CallEnd::reading_failure) return RequestOutcome::stopped;
  switch (end) {
    case CallEnd::outputs: return RequestOutcome::answered;
    case CallEnd::reading_failure: return RequestOutcome::refused;
    case CallEnd::host_error:
    case CallEnd::cancelled:
    case CallEnd::not_written: break;
  }
  return RequestOutcome::failed;
}

void RecordDraft::finish() noexcept {
  try {
    RequestRecord& record = trace.record;
    take_exchange(record, exchange_);
    record.outcome = outcome();
    const clock::time_point first = exchange_.first_byte;
    const clock::time_point end = exchange_.ended;
    const auto span = [](clock::time_point from, clock::time_point to) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(to - from, clock::duration::zero()));
    };
    const clock::time_point received = body_complete_.value_or(end);
    record.receiving = span(first, received);
    if (call_ended_) {
      // Taken out of the queue, the call waited until it ended.
      record.waiting_for_host = span(received, started_.value_or(*call_ended_));
      if (started_) record.running = span(*started_, *call_ended_);
      record.answering = span(*call_ended_, end);
    }
    record.total = span(first, end);
  } catch (...) {
    // Out of memory while moving the texts: the record goes with what it has.
  }
  recorder_->emit(trace);
}

}  // namespace orv::in_veltra::detail
