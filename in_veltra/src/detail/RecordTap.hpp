// Something inside the library that takes the request records besides the
// record listeners, and may ask for more of each request than the record
// holds (see RequestTrace.hpp): a copy of its body, its answer, its
// inputs and outputs by class and size. The server has at most one; the
// broker asks it about each request it accepts, and the recorder hands it
// each record before the listeners get theirs.
//
// Thread safety: every operation may be called from any thread, and
// several at once. None may throw, block or call back into the request.
#pragma once

#include "detail/RequestTrace.hpp"

#include <cstddef>

namespace orv::in_veltra::detail {

class RecordTap {
 public:
  virtual ~RecordTap() = default;

  // Whether it wants the records now; asked for every request, so cheap.
  virtual bool wants_records() const noexcept = 0;
  // For a request being accepted: whether its trace is to carry its content
  // (the answer, the inputs and outputs, the error), and with it a copy of
  // its body of `body_bytes`.
  virtual bool wants_content() const noexcept { return false; }
  virtual bool wants_body(std::size_t body_bytes) const noexcept {
    (void)body_bytes;
    return false;
  }
  // Whether it wants to hear of each request's steps as they come
  // (started), not only of its end; asked at each step.
  virtual bool wants_steps() const noexcept { return false; }

  // A request was accepted and numbered: its trace holds its number, its
  // names, its content type and announced body size. Called for every
  // request accepted while records are wanted, on the HTTP service's
  // thread.
  virtual void accepted(const RequestTrace& trace) noexcept { (void)trace; }
  // The host began the request's call: the trace holds its output count
  // and inputs, when content is wanted. On the host's thread, while
  // wants_steps.
  virtual void started(const RequestTrace& trace) noexcept { (void)trace; }
  // The request is over: its complete trace, whose record the listeners
  // get next.
  virtual void recorded(const RequestTrace& trace) noexcept = 0;
};

}  // namespace orv::in_veltra::detail
