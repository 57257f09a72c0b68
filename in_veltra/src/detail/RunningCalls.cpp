/*
 * Keeps calls in flight on a linked list and cancels them when the stopping signal fires. Callers
 * supply the entries, so linking one needs no node allocation. A stop closes the list to
 * newcomers, copies the ids under the mutex, then cancels from the copy.
 */
#include "detail/RunningCalls.hpp"

#include "cmddistributor/CmdDistributor.hpp"

#include <boost/smart_ptr/make_shared.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <vector>

namespace orv::in_veltra::detail {

boost::shared_ptr<RunningCalls> RunningCalls::attached_to(StoppingSignal& signal) {
  auto calls = boost::make_shared<RunningCalls>();
  // A shared pointer in the slot would keep the list alive through the signal, so its destructor
  // could not disconnect.
  const boost::weak_ptr<RunningCalls> weak = calls;
  calls->connection_ = signal.connect([weak] {
    if (const auto alive = weak.lock()) alive->cancel_all();
  });
  return calls;
}

RunningCalls::~RunningCalls() {
  if (connection_) connection_->disconnect();
}

bool RunningCalls::enroll(Entry& entry, const cmddistributor::InvocationIdentifier& id) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  // cancel_all sets the flag under this same mutex, so a call is either refused here or linked
  // before its walk.
  if (stopping_.load(std::memory_order_relaxed) || entry.enrolled) return false;
  entry.id = id;
  // In an empty list head_.previous is head_ itself, so the first entry needs no special case.
  entry.previous = head_.previous;
  entry.next = &head_;
  head_.previous->next = &entry;
  head_.previous = &entry;
  entry.enrolled = true;
  return true;
}

void RunningCalls::withdraw(Entry& entry) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!entry.enrolled) return;
  entry.previous->next = entry.next;
  entry.next->previous = entry.previous;
  entry.previous = entry.next = nullptr;
  entry.enrolled = false;
}

void RunningCalls::cancel_all() {
  auto& queue = cmddistributor::CmdDistributor::instance();
  std::vector<cmddistributor::InvocationIdentifier> ids;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_.store(true, std::memory_order_release);
  try {
    for (const Entry* e = head_.next; e != &head_; e = e->next) ids.push_back(e->id);
  } catch (...) {
    // No memory for the list: cancelled under the lock (a completion that
    // withdraws meanwhile waits for it).
    try {
      for (const Entry* e = head_.next; e != &head_; e = e->next) queue.cancel(e->id, true);
    } catch (...) {
    }
    return;
  }
  lock.unlock();
  for (const auto& id : ids) {
    // Caught per id, so one failure does not leave the remaining calls uncancelled.
    try {
      queue.cancel(id, true);
    } catch (...) {
      // Out of memory for the cancellation: that call runs to its end.
    }
  }
}

}  // namespace orv::in_veltra::detail
