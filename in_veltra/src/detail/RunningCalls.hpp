// The calls of one server start that are queued or running on the host
// command queue, so that a stop cancels them all through one connection to
// the stopping signal instead of a connection per call.
//
// Ownership: shared by the broker and the requests' FEvalInfo; an Entry
// lives in its FEvalInfo and is enrolled from just before its call is
// queued until its completion runs. Thread safety: any thread; mutex_
// guards the list, `stopping_` is atomic. The stop's cancels are made
// outside the mutex.
#pragma once

#include "detail/EventSignals.hpp"

#include "cmddistributor/FEvalCmdRequest.hpp"

#include <boost/optional/optional.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/smart_ptr/enable_shared_from_this.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <mutex>

namespace orv::in_veltra::detail {

class RunningCalls : public boost::enable_shared_from_this<RunningCalls> {
 public:
  // One call's place in the list.
  struct Entry {
    cmddistributor::InvocationIdentifier id;
    Entry* previous = nullptr;
    Entry* next = nullptr;
    bool enrolled = false;
  };

  // A list whose calls are cancelled (CmdDistributor::cancel, running calls
  // interrupted) when `signal` fires; at once when it has fired already.
  // Throws std::bad_alloc.
  static boost::shared_ptr<RunningCalls> attached_to(StoppingSignal& signal);

  RunningCalls() noexcept { head_.previous = head_.next = &head_; }
  RunningCalls(const RunningCalls&) = delete;
  RunningCalls& operator=(const RunningCalls&) = delete;
  ~RunningCalls();

  // Enrolls the call `id` in `entry`; false, enrolling nothing, once the
  // stop has begun. A caller that queues the call after enrolling it asks
  // stopping() once it is queued, and cancels it itself if so: a stop that
  // came in between found it not yet queued.
  bool enroll(Entry& entry, const cmddistributor::InvocationIdentifier& id) noexcept;
  // Takes `entry` out of the list; nothing when it is not enrolled.
  void withdraw(Entry& entry) noexcept;
  bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }

 private:
  void cancel_all();

  mutable std::mutex mutex_;
  Entry head_;                      // guarded by mutex_; the list is circular through it
  std::atomic<bool> stopping_{false};
  boost::optional<boost::signals2::connection> connection_;  // set once, by attached_to
};

}  // namespace orv::in_veltra::detail
