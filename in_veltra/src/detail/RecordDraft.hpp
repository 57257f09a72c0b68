// One accepted request's record while the request runs, made only while
// records are wanted: its trace, filled in place by the request's threads
// as each step happens (a clock reading and a few fields), and joined at
// the end with what the HTTP service reports of the exchange. The record
// is complete when both parts are in: the request path's part (its host
// call's completion has run, after the done event, or there is no call)
// and the service's part (ExchangeRecord). Whichever part comes last
// sends it: the completion on its own thread; the service's part, which
// comes on the service's I/O thread, through a post to that thread, so
// that the exchange it ends goes on first.
//
// Ownership: held in place by the request's FEvalInfo; a post that sends
// the record holds the FEvalInfo.
// Threads: the I/O thread (accepting, the body, the queuing, the cancel,
// the service's part), the host thread (the start), the completion (the
// call's end): each writes its own fields in the order the request hands
// over from one to the next; the count of missing parts is atomic, so
// that the one that sends sees every field.
#pragma once

#include "detail/RequestRecorder.hpp"
#include "detail/RequestTrace.hpp"
#include "orv/master/request_broker/ExchangeRecord.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orv::in_veltra::detail {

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

  // A draft of run `run` whose record goes to `recorder`.
  RecordDraft(boost::shared_ptr<RequestRecorder> recorder, std::uint64_t run);
  RecordDraft(const RecordDraft&) = delete;
  RecordDraft& operator=(const RecordDraft&) = delete;

  // The trace filled so far; each step writes its own fields.
  RequestTrace trace;
  const boost::shared_ptr<RequestRecorder>& recorder() const noexcept { return recorder_; }

  // I/O thread: the whole body is there.
  void body_complete() noexcept { body_complete_ = clock::now(); }
  // I/O thread: the call is about to be queued, so its completion will
  // bring a part of its own; or queuing it failed after all.
  void call_queuing() noexcept {
    call_queued_ = true;
    missing_.fetch_add(1, std::memory_order_relaxed);
  }
  void call_not_queued() noexcept {
    call_queued_ = false;
    missing_.fetch_sub(1, std::memory_order_relaxed);
  }
  // I/O thread: a cancel for the request's client took its call out of the
  // queue or reached it while it ran (before the service's part comes).
  void client_cancel_reached() noexcept { client_cancelled_ = true; }
  // Host thread: the host begins the call (reads the inputs), and has the
  // call's arguments from the body.
  void call_started() noexcept { started_ = clock::now(); }
  void arguments_built() noexcept { arguments_built_ = true; }
  // Completion: whether the host had the call's arguments (a failure
  // before is one of reading the body).
  bool had_arguments() const noexcept { return arguments_built_; }
  // Completion, once it has answered: the call was over at `at` (when the
  // completion began), how it ended, and whether the server's stop had
  // begun by then.
  void call_ended(clock::time_point at, CallEnd end, bool stopping) noexcept {
    call_ended_ = at;
    call_end_ = end;
    stopping_ = stopping;
  }
  // Completion, at its end (after the done event): the request path's part
  // is in; sends the record on this thread if the service's is too.
  void call_part_done() noexcept;
  // The HTTP service's part (on its I/O thread, or a replay's driver);
  // sends the record, through a post to `io`, if the call's part is in or
  // there is none. `owner` keeps the draft alive until then.
  void exchange_ended(orv::master::request_broker::ExchangeRecord&& exchange, boost::shared_ptr<const void> owner,
                      boost::asio::io_service& io) noexcept;

 private:
  // One part is in; true when it was the last.
  bool part_in() noexcept { return missing_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  // Completes the record from both parts and sends it.
  void finish() noexcept;
  RequestOutcome outcome() const noexcept;

  const boost::shared_ptr<RequestRecorder> recorder_;
  // The service's part, then (with the call's, if any) the record.
  std::atomic<int> missing_{1};
  orv::master::request_broker::ExchangeRecord exchange_;  // the service's thread, until its part is in
  boost::optional<clock::time_point> body_complete_;      // I/O thread
  bool call_queued_ = false;                              // I/O thread
  bool client_cancelled_ = false;                         // I/O thread
  boost::optional<clock::time_point> started_;            // host thread
  bool arguments_built_ = false;                          // host thread
  boost::optional<clock::time_point> call_ended_;         // completion
  boost::optional<CallEnd> call_end_;                     // completion
  bool stopping_ = false;                                 // completion
};

}  // namespace orv::in_veltra::detail
