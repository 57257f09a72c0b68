#include "detail/RecordDraft.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

namespace orv::in_veltra::detail {

namespace request_broker = orv::master::request_broker;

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

RecordDraft::RecordDraft(boost::shared_ptr<RequestRecorder> recorder, std::uint64_t run, std::uint64_t number,
                         const std::string& component, const std::string& function, std::string_view content_type,
                         std::uint64_t body_bytes)
    : recorder_(std::move(recorder)),
      run_(run),
      number_(number),
      component_(component),
      function_(function),
      content_type_(lasting_content_type(content_type)),
      body_bytes_(body_bytes) {}

void RecordDraft::fill_accepted(RequestRecord& record) const {
  record.run = run_;
  record.request_id = number_;
  record.component = component_;
  record.function = function_;
  record.content_type = content_type_;
  record.body_bytes = body_bytes_;
}

RequestTrace& RecordDraft::watch(bool content, bool body) {
  trace_ = std::make_unique<RequestTrace>();
  RequestTrace& trace = *trace_;
  // What the tap sees of the request until it is over.
  fill_accepted(trace.record);
  trace.record.received_at = std::chrono::system_clock::now();
  trace.tap_accepted = true;
  trace.content_wanted = content;
  trace.body_wanted = content && body && body_bytes_ > 0;
  watched_ = true;
  return trace;
}

void RecordDraft::exchange_began(request_broker::RequestOpening&& opening, boost::shared_ptr<const void> owner,
                                 boost::asio::io_service& io) noexcept {
  opening_ = std::move(opening);
  if (part_in()) send_later(std::move(owner), io);
}

void RecordDraft::own_answer(const boost::system::error_code& ec,
                             const boost::intrusive_ptr<request_broker::Response>& response) noexcept {
  own_.at = clock::now();
  if (!ec) {
    own_.status = 200;
    own_.bytes = response ? response->body_size() : 0;
    return;
  }
  try {
    // An error answer's response holds its reason.
    std::string reason;
    if (response) {
      for (const auto& piece : response->body()) reason.append(static_cast<const char*>(piece.data()), piece.size());
    }
    own_.error = std::make_unique<request_broker::ErrorAnswerFacts>(request_broker::error_answer_facts(ec, reason));
    own_.status = own_.error->status;
    own_.bytes = own_.error->body_bytes;
  } catch (...) {
    // Out of memory: the record goes without the answer's texts.
  }
}

void RecordDraft::call_ended(clock::time_point at, CallEnd end, bool stopping, const ErrorInfo* host_error) noexcept {
  call_ended_ = at;
  call_end_ = end;
  stopping_ = stopping;
  if (host_error == nullptr) return;
  try {
    host_error_identifier_ = host_error->identifier;
    host_error_message_ = host_error->message;
  } catch (...) {
  }
}

void RecordDraft::call_part_done() noexcept {
  if (part_in()) finish();
}

void RecordDraft::exchange_ended(request_broker::ExchangeRecord&& exchange, boost::shared_ptr<const void> owner,
                                 boost::asio::io_service& io) noexcept {
  // The completion brings the end of a queued call; a report comes in time
  // only before it does.
  if (call_queued_ && missing_.load(std::memory_order_acquire) == 0) return;
  try {
    report_ = std::make_unique<request_broker::ExchangeRecord>(std::move(exchange));
  } catch (...) {
    // Out of memory: the request's own answer stands.
  }
  if (report_) reported_.store(true, std::memory_order_release);
  if (!call_queued_ && part_in()) send_later(std::move(owner), io);
}

void RecordDraft::send_later(boost::shared_ptr<const void> owner, boost::asio::io_service& io) noexcept {
  try {
    const auto post = [&] { boost::asio::post(io, [this, owner = std::move(owner)] { finish(); }); };
    if (ServerLifetime* lifetime = recorder_->lifetime()) {
      lifetime->run_if_alive(post);
    } else {
      post();
    }
  } catch (...) {
    // Out of memory for the post: the record is lost.
  }
}

RequestOutcome RecordDraft::outcome(const request_broker::ExchangeRecord* report,
                                    const std::string& code) const noexcept {
  using Ending = request_broker::ExchangeRecord::Ending;
  if (!call_queued_) {
    if (report != nullptr) return outcome_without_call(*report);
    return RequestOutcome::refused;  // answered before a call was queued, and not by the service
  }
  if (client_cancelled_.load(std::memory_order_relaxed)) return RequestOutcome::cancelled_for_client;
  if ((report != nullptr && report->ending == Ending::stopped) || code == "service_stopping") {
    return RequestOutcome::stopped;
  }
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
    // The watched trace's record, or one of its own.
    RequestRecord unwatched;
    RequestRecord& record = watched_ ? trace_->record : unwatched;
    fill_accepted(record);
    record.method = std::move(opening_.method);
    record.target = std::move(opening_.target);
    record.peer_address = std::move(opening_.peer);
    record.forwarded_for = std::move(opening_.forwarded_for);
    record.proxy_request_id = std::move(opening_.proxy_request_id);
    record.notes = std::move(notes_);
    record.host_error_identifier = std::move(host_error_identifier_);
    record.host_error_message = std::move(host_error_message_);
    // What the client was sent: the service's report when it made one, else
    // the request's own answer.
    request_broker::ExchangeRecord* const report = reported_.load(std::memory_order_acquire) ? report_.get() : nullptr;
    clock::time_point end = own_.at;
    if (report != nullptr) {
      take_answer(record, *report);
      // Collected chunked, a body's size is known only to the service.
      if (report->body_bytes != 0) record.body_bytes = report->body_bytes;
      end = report->ended;
    } else {
      record.status = own_.status;
      record.answer_bytes = own_.bytes;
      if (own_.error) {
        record.error_code = std::move(own_.error->code);
        record.error_message = std::move(own_.error->message);
        record.reason = std::move(own_.error->reason);
      }
    }
    record.outcome = outcome(report, record.error_code);
    const clock::time_point first = opening_.first_byte;
    record.received_at = wall_time_of(first);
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
    if (watched_) {
      recorder_->emit(*trace_);
    } else {
      recorder_->emit(record);
    }
  } catch (...) {
    // Out of memory while making the record: it is lost.
  }
  // Freed here rather than with the request, which may end on the I/O
  // thread.
  trace_.reset();
  watched_ = false;
}

}  // namespace orv::in_veltra::detail
