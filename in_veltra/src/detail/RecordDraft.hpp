// One accepted request's record while the request runs, made only while
// records are wanted: a few fields filled in place by the request's
// threads as each step happens (a clock reading, a flag), from which the
// record is made once the request is over. Two parts complete it: how the
// request came, which the HTTP service hands over as soon as the request
// object exists (request line, peer, first byte), and its end: the
// completion of its host call (after the done event), with the answer the
// request made itself; or, for a request whose call was never queued, what
// the service reports of the exchange's end. When the service answered
// itself or sent nothing (the client went away, a stop) while the call was
// queued, its report takes the place of the request's own answer.
// Whichever part comes last makes and sends the record: the completion on
// its own thread, so that the service's I/O thread only hands over a few
// facts; a part that comes on the I/O thread through a post to that
// thread, so that the exchange it serves goes on first.
//
// A tap that watches the requests (RecordTap) gets the trace of each from
// its acceptance on, with the content it asked for (watched()); the others'
// trace is made only at the end.
//
// Ownership: held in place by the request's FEvalInfo; a post that sends
// the record holds the FEvalInfo.
// Threads: the I/O thread (accepting, the opening, the body, the queuing,
// the cancel, the service's report), the host thread (the start), the
// completion (the answer, the call's end): each writes its own fields in
// the order the request hands over from one to the next; the count of
// missing parts is atomic, so that the one that sends sees every field,
// and the service's report is published by an atomic flag.
#pragma once

#include "detail/RequestRecorder.hpp"
#include "detail/RequestTrace.hpp"
#include "orv/master/request_broker/ExchangeRecord.hpp"
#include "orv/master/request_broker/Response.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orv::in_veltra::detail {

// `type` in storage that lasts as long as the process: the two types of
// this system's serializers as they stand, any other interned once (only
// the types of serializers come here, and they are few).
std::string_view lasting_content_type(std::string_view type);

class RecordDraft {
 public:
  using clock = std::chrono::steady_clock;

  // How the host call ended, as its completion found it.
  enum class CallEnd {
    outputs,          // outputs written
    host_error,       // the function raised a host error
    cancelled,        // taken out of the queue (by a stop, its client, the host's console)
    reading_failure,  // the body could not be read into inputs
    not_written,      // outputs that could not be written, or another failure
  };

  // A draft of request `number` of run `run`, for `component`/`function`,
  // accepted with `content_type` (one a serializer reads) and a body of
  // `body_bytes`, whose record goes to `recorder`.
  // Requires: the names outlive the draft (its request holds them).
  RecordDraft(boost::shared_ptr<RequestRecorder> recorder, std::uint64_t run, std::uint64_t number,
              const std::string& component, const std::string& function, std::string_view content_type,
              std::uint64_t body_bytes);
  RecordDraft(const RecordDraft&) = delete;
  RecordDraft& operator=(const RecordDraft&) = delete;

  const boost::shared_ptr<RequestRecorder>& recorder() const noexcept { return recorder_; }

  // I/O thread, at acceptance: the tap watches the request; its trace,
  // with the record's fields known now, and with the content and the body
  // when asked for.
  RequestTrace& watch(bool content, bool body);
  // The watched trace; null when the tap does not watch the request.
  RequestTrace* watched() noexcept { return watched_ ? &*trace_ : nullptr; }

  // How the request came (the service, on its I/O thread, or a replay's
  // driver): a part. `owner` keeps the draft alive for a post.
  void exchange_began(orv::master::request_broker::RequestOpening&& opening, boost::shared_ptr<const void> owner,
                      boost::asio::io_service& io) noexcept;
  // I/O thread: the whole body is there.
  void body_complete() noexcept { body_complete_ = clock::now(); }
  // I/O thread: the call is about to be queued, so its completion will
  // bring the end; or queuing it failed after all.
  void call_queuing() noexcept { call_queued_ = true; }
  void call_not_queued() noexcept { call_queued_ = false; }
  // I/O thread: a cancel for the request's client took its call out of the
  // queue or reached it while it ran.
  void client_cancel_reached() noexcept { client_cancelled_.store(true, std::memory_order_relaxed); }
  // I/O thread: the cancel marked ahead with client_cancel_reached() did
  // not reach the call after all. (Marked ahead because the call's
  // completion may read the mark as soon as the cancel takes it out.)
  void client_cancel_missed() noexcept { client_cancelled_.store(false, std::memory_order_relaxed); }
  // Host thread: the host begins the call (reads the inputs); what reading
  // the body noted; the host has the call's arguments from the body.
  void call_started() noexcept { started_ = clock::now(); }
  void noted(std::string notes) noexcept { notes_ = std::move(notes); }
  void arguments_built() noexcept { arguments_built_ = true; }
  // Completion: whether the host had the call's arguments (a failure
  // before is one of reading the body).
  bool had_arguments() const noexcept { return arguments_built_; }
  // Completion: the request's own answer, as it handed it to the response
  // handler.
  void own_answer(const boost::system::error_code& ec,
                  const boost::intrusive_ptr<orv::master::request_broker::Response>& response) noexcept;
  // Completion, once it has answered: the call was over at `at` (when the
  // completion began), how it ended, whether the server's stop had begun
  // by then, and the host error it ended with, if any.
  void call_ended(clock::time_point at, CallEnd end, bool stopping, const ErrorInfo* host_error) noexcept;
  // Completion, at its end (after the done event): the end is in; makes
  // and sends the record on this thread if the opening is in too.
  void call_part_done() noexcept;
  // The service's report of an exchange that did not end with the
  // request's own answer: the end, for a request whose call was not
  // queued (then sent through a post to `io` if the opening is in);
  // otherwise in the place of the request's own answer, unless the record
  // was sent already.
  void exchange_ended(orv::master::request_broker::ExchangeRecord&& exchange, boost::shared_ptr<const void> owner,
                      boost::asio::io_service& io) noexcept;

 private:
  // An answer's status and size, and for an error answer its texts.
  struct Answer {
    unsigned status = 0;
    std::uint64_t bytes = 0;
    clock::time_point at;
    std::unique_ptr<orv::master::request_broker::ErrorAnswerFacts> error;
  };

  // One part is in; true when it was the last.
  bool part_in() noexcept { return missing_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  // Sends the record through a post to `io`, after what runs there now.
  void send_later(boost::shared_ptr<const void> owner, boost::asio::io_service& io) noexcept;
  // Puts what was known at acceptance into `record`.
  void fill_accepted(RequestRecord& record) const;
  // Makes the record from what the parts brought and sends it.
  void finish() noexcept;
  RequestOutcome outcome(const orv::master::request_broker::ExchangeRecord* report,
                         const std::string& code) const noexcept;

  const boost::shared_ptr<RequestRecorder> recorder_;
  const std::uint64_t run_;
  const std::uint64_t number_;
  const std::string& component_;
  const std::string& function_;
  const std::string_view content_type_;  // of static storage
  const std::uint64_t body_bytes_;       // as announced
  // The opening and the end.
  std::atomic<int> missing_{2};
  orv::master::request_broker::RequestOpening opening_;  // until its part is in
  // The service's report; published by reported_.
  std::unique_ptr<orv::master::request_broker::ExchangeRecord> report_;
  std::atomic<bool> reported_{false};
  std::atomic<bool> client_cancelled_{false};
  // The trace: from acceptance while watched, else made by finish().
  std::unique_ptr<RequestTrace> trace_;
  bool watched_ = false;                                  // I/O thread, at acceptance
  boost::optional<clock::time_point> body_complete_;      // I/O thread
  bool call_queued_ = false;                              // I/O thread
  boost::optional<clock::time_point> started_;            // host thread
  std::string notes_;                                     // host thread
  bool arguments_built_ = false;                          // host thread
  Answer own_;                                            // completion
  boost::optional<clock::time_point> call_ended_;         // completion
  boost::optional<CallEnd> call_end_;                     // completion
  bool stopping_ = false;                                 // completion
  boost::optional<std::string> host_error_identifier_;    // completion
  std::string host_error_message_;                        // completion
};

}  // namespace orv::in_veltra::detail
