// The server's account of the calls it holds (QueueLimits, QueueStatus):
// every call request, direct or replayed, is admitted through admit(),
// which checks both bounds and takes the call in one step, and each
// admitted request holds a ticket that counts it until the request's state
// is gone. busy_reason() tells beforehand, without taking anything, why a
// request would not fit (the HTTP service asks it before a body is read).
//
// Ownership: shared by the server, its brokers and (through their tickets)
// the requests, so that a request that outlives its server still gives its
// count back to a live object.
// Thread safety: any thread. Admissions are serialised by admission_mutex_,
// so that admissions made at once never pass a bound together; tickets give
// their counts back on whichever thread drops a request's state, without
// the mutex (an admission that meets a release is at most cautious).
#pragma once

#include "orv/in_veltra/QueueLimits.hpp"

#include <boost/optional/optional.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace orv::in_veltra::detail {

class CallAdmission {
 public:
  // Counts one admitted call whose body holds `body_bytes` while it lives.
  // Movable, not copyable; an empty ticket counts nothing.
  class Ticket {
   public:
    Ticket() = default;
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

    explicit operator bool() const noexcept { return admission_ != nullptr; }

   private:
    friend class CallAdmission;
    // Requires: the counts were taken.
    Ticket(boost::shared_ptr<CallAdmission> admission, std::size_t body_bytes) noexcept
        : admission_(std::move(admission)), body_bytes_(body_bytes) {}

    void release() noexcept {
      if (!admission_) return;
      admission_->calls_.fetch_sub(1);
      admission_->body_bytes_.fetch_sub(body_bytes_);
      admission_.reset();
    }

    boost::shared_ptr<CallAdmission> admission_;
    std::size_t body_bytes_ = 0;
  };

  // Why a call was not admitted: busy (it may fit later), or never_fits
  // (its body is larger than the whole bound on body bytes). `reason`
  // names the bound, as plain text on one line.
  struct Refusal {
    bool never_fits = false;
    std::string reason;
  };

  // Admits one call with a body of `body_bytes` into `account`: checks both
  // bounds and takes the call in one step. Returns its ticket, or why not;
  // nothing is taken then.
  // Throws std::bad_alloc (nothing taken).
  static std::variant<Ticket, Refusal> admit(const boost::shared_ptr<CallAdmission>& account,
                                             std::size_t body_bytes) {
    if (boost::optional<Refusal> refusal = account->never_fits(body_bytes)) return std::move(*refusal);
    const std::lock_guard lock(account->admission_mutex_);
    if (boost::optional<std::string> reason = account->busy_reason(body_bytes)) {
      return Refusal{false, std::move(*reason)};
    }
    account->calls_.fetch_add(1);
    account->body_bytes_.fetch_add(body_bytes);
    return Ticket(account, body_bytes);
  }

  // Throws std::invalid_argument for a bound of 0, changing nothing.
  void set_limits(const QueueLimits& limits) {
    if (limits.calls == 0) throw std::invalid_argument("the bound on calls must be at least 1");
    if (limits.body_bytes == 0) throw std::invalid_argument("the bound on body bytes must be at least 1");
    max_calls_.store(limits.calls);
    max_body_bytes_.store(limits.body_bytes);
  }

  QueueLimits limits() const noexcept { return QueueLimits{max_calls_.load(), max_body_bytes_.load()}; }

  QueueStatus status() const noexcept { return QueueStatus{calls_.load(), body_bytes_.load()}; }

  // Why one more call with a body of `body_bytes` would not fit now,
  // naming the bound; empty when it fits. Takes nothing: admit() decides.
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

  // A refusal for a body larger than the whole bound on body bytes, which
  // no call can ever take; empty for one that may fit.
  boost::optional<Refusal> never_fits(std::size_t body_bytes) const {
    const std::size_t bound = max_body_bytes_.load();
    if (body_bytes <= bound) return boost::none;
    return Refusal{true, "A body of " + std::to_string(body_bytes) + " bytes is larger than the bound of " +
                             std::to_string(bound) +
                             " bytes on the bodies of the calls the server holds at once: it can never be taken."};
  }

 private:
  std::atomic<std::size_t> max_calls_{QueueLimits{}.calls};
  std::atomic<std::size_t> max_body_bytes_{QueueLimits{}.body_bytes};
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> body_bytes_{0};
  // Held from the check of the bounds to the taking of the counts.
  std::mutex admission_mutex_;
};

}  // namespace orv::in_veltra::detail
