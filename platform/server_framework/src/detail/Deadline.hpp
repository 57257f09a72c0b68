// The deadline of a connection, on one steady timer. One timer wait is kept
// for the earliest deadline set since it began; when it ends it tells the
// owner if the deadline has passed and otherwise waits again for the later
// one, so that setting or moving the deadline costs no timer operation while
// a wait that ends no later is outstanding (a connection moves it with
// every read and write).
//
// Ownership: a member of its owner, which is held by shared_ptr; the wait
// refers to the owner weakly. The owner provides on_deadline(), called on
// its thread when the deadline has passed (a friend may keep it private).
// Threads: the owner's I/O thread only.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace orv::master::detail {

class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  explicit Deadline(boost::asio::io_service& io_service) : timer_(io_service) {}

  // Sets the deadline `timeout` from now, or at `deadline`; `owner` is the
  // object this Deadline is a member of.
  template <class Owner>
  void arm(std::chrono::milliseconds timeout, Owner& owner) {
    arm_at(clock::now() + timeout, owner);
  }
  template <class Owner>
  void arm_at(clock::time_point deadline, Owner& owner) {
    if (stopped_) return;
    deadline_ = deadline;
    // A wait that ends before the deadline finds it not yet passed and
    // waits again.
    if (!waiting_ || deadline_ < expiry_) wait(deadline_, owner);
  }
  // No deadline until the next arm.
  void disarm() noexcept { deadline_ = clock::time_point::max(); }
  // Ends the outstanding wait, and the timing: arming does nothing after.
  void stop() noexcept;

 private:
  template <class Owner>
  void wait(clock::time_point expiry, Owner& owner) {
    const std::uint64_t generation = ++generation_;
    waiting_ = true;
    expiry_ = expiry;
    timer_.expires_at(expiry);
    timer_.async_wait([this, weak = owner.weak_from_this(), generation](const boost::system::error_code&) {
      const auto self = weak.lock();
      if (!self || generation_ != generation) return;  // gone, or an older wait
      waiting_ = false;
      if (deadline_ == clock::time_point::max()) return;
      if (clock::now() < deadline_) {
        try {
          wait(deadline_, *self);
          return;
        } catch (...) {
          // No wait for the rest of the time: taken as passed.
        }
      }
      self->on_deadline();
    });
  }

  boost::asio::steady_timer timer_;
  std::uint64_t generation_ = 0;  // of the wanted timer wait; older ones are ignored
  bool waiting_ = false;          // the wanted wait is outstanding, until expiry_
  bool stopped_ = false;
  clock::time_point expiry_;
  clock::time_point deadline_ = clock::time_point::max();  // max: none
};

}  // namespace orv::master::detail
