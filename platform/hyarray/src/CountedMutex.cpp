/*
 * Wraps a mutex with a hold count and an owner id, and supplies one process-wide instance. The
 * count changes only while the mutex is held.
 */
#include "foundation/msg_svc/threadutil/CountedMutex.hpp"

namespace foundation::msg_svc::threadutil {

void CountedMutex::lock() {
  mutex_.lock();
  if (count_++ == 0) owner_.store(std::this_thread::get_id());
}

bool CountedMutex::try_lock() noexcept {
  if (!mutex_.try_lock()) return false;
  if (count_++ == 0) owner_.store(std::this_thread::get_id());
  return true;
}

void CountedMutex::unlock() noexcept {
  if (owner_.load() != std::this_thread::get_id()) return;
  // The owner is cleared before the mutex is released; afterwards the store could overwrite the
  // next holder's id.
  if (--count_ == 0) owner_.store(std::thread::id());
  mutex_.unlock();
}

std::size_t CountedMutex::count() const noexcept {
  return owner_.load() == std::this_thread::get_id() ? count_ : 0;
}

CountedMutex& host_global_lock() noexcept {
  static CountedMutex lock;
  return lock;
}

}  // namespace foundation::msg_svc::threadutil
