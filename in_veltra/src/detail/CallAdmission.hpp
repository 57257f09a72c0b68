// The server's account of the calls it holds (QueueLimits, QueueStatus):
// the broker asks it whether a new request fits under the bounds before the
// request's body is read, and each accepted request holds a ticket that
// counts it until the request's state is gone.
//
// Ownership: shared by the server, its brokers and (through their tickets)
// the requests, so that a request that outlives its server still gives its
// count back to a live object.
// Thread safety: any thread. The HTTP service asks and admits on its one
// I/O thread, one request after the other, so the bounds hold exactly;
// tickets end on whichever thread drops a request's state.
#pragma once

#include "orv/in_veltra/QueueLimits.hpp"

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace orv::in_veltra::detail {

class CallAdmission {
 public:
  // Counts one call whose body holds `body_bytes` while it lives. Movable,
  // not copyable; an empty ticket counts nothing.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(boost::shared_ptr<CallAdmission> admission, std::size_t body_bytes)
        : admission_(std::move(admission)), body_bytes_(body_bytes) {
      if (admission_) {
        admission_->calls_.fetch_add(1);
        admission_->body_bytes_.fetch_add(body_bytes_);
      }
    }
    Ticket(Ticket&& other) noexcept
        : admission_(std::move(other.admission_)), body_bytes_(std::exchange(other.body_bytes_, 0)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        admission_ = std::move(other.admission_);
        body_bytes_ = std::exchange(other.body_bytes_, 0);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

   private:
    void release() noexcept {
      if (!admission_) return;
      admission_->calls_.fetch_sub(1);
      admission_->body_bytes_.fetch_sub(body_bytes_);
      admission_.reset();
    }

    boost::shared_ptr<CallAdmission> admission_;
    std::size_t body_bytes_ = 0;
  };

  // Throws std::invalid_argument for a bound of 0, changing nothing.
  void set_limits(const QueueLimits& limits) {
    if (limits.calls == 0) throw std::invalid_argument("the bound on calls must be at least 1");
    if (limits.body_bytes == 0) throw std::invalid_argument("the bound on body bytes must be at least 1");
    max_calls_.store(limits.calls);
    max_body_bytes_.store(limits.body_bytes);
  }

  QueueLimits limits() const noexcept { return QueueLimits{max_calls_.load(), max_body_bytes_.load()}; }

  QueueStatus status() const noexcept { return QueueStatus{calls_.load(), body_bytes_.load()}; }

  // Why one more call with a body of `body_bytes` would not fit, naming the
  // bound; empty when it fits.
  boost::optional<std::string> busy_reason(std::size_t body_bytes) const {
    const QueueLimits limits = this->limits();
    const QueueStatus held = status();
    if (held.calls >= limits.calls) {
      return "the server holds " + std::to_string(held.calls) + " calls, the bound on calls it holds at once";
    }
    if (body_bytes > limits.body_bytes - std::min(held.body_bytes, limits.body_bytes)) {
      return "a body of " + std::to_string(body_bytes) + " bytes would pass the bound of " +
             std::to_string(limits.body_bytes) + " bytes on the bodies of the calls it holds (" +
             std::to_string(held.body_bytes) + " held)";
    }
    return boost::none;
  }

 private:
  std::atomic<std::size_t> max_calls_{QueueLimits{}.calls};
  std::atomic<std::size_t> max_body_bytes_{QueueLimits{}.body_bytes};
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> body_bytes_{0};
};

}  // namespace orv::in_veltra::detail
