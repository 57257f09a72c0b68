// The host runtime's global lock: a recursive mutex that counts how often its
// owning thread holds it. Arrays for a request are built while it is held.
//
// Thread safety: every operation may be called from any thread. The
// process-wide instance lives from its first use until the process ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

namespace foundation::msg_svc::threadutil {

// Recursive mutex with a hold count; meets the Lockable requirements, so it
// works with std::lock_guard, std::unique_lock and std::scoped_lock.
class CountedMutex {
 public:
  CountedMutex() = default;
  CountedMutex(const CountedMutex&) = delete;
  CountedMutex& operator=(const CountedMutex&) = delete;

  // Blocks until the calling thread holds the mutex; a thread that holds it
  // already only counts one more hold.
  // Throws: std::system_error when the system refuses (as std::recursive_mutex).
  void lock();
  // Takes the mutex (or one more hold) if no other thread holds it.
  bool try_lock() noexcept;
  // Gives back one hold; the last frees the mutex for other threads.
  // Requires: the calling thread holds it; a call from another thread
  // changes nothing.
  void unlock() noexcept;

  // Holds of the calling thread: 0 when it does not hold the mutex.
  std::size_t count() const noexcept;
  bool held_by_this_thread() const noexcept { return count() != 0; }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::size_t count_ = 0;  // written only by the owner
};

// The host runtime's global lock, shared by the whole process.
CountedMutex& host_global_lock() noexcept;

}  // namespace foundation::msg_svc::threadutil
