// Bounded spinning, for a thread that expects the work it waits for within
// microseconds: waiting a little on the CPU is cheaper than a sleep and a
// wake-up, which cost both threads several microseconds (more on a virtual
// machine).
//
// Header only (target kyzor::util_spin). Thread safety: free functions;
// `waiting` runs on the calling thread.
#pragma once

#include <chrono>
#include <thread>

namespace orv::util::thread {

// Tells the CPU that this thread is spinning, so that it yields resources
// to its sibling threads for a moment.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins while `waiting()` returns true, for at most `limit`. Returns true
// once `waiting()` has returned false, false when the time ran out. On a
// machine with one CPU it returns false at once without calling `waiting`:
// there the thread waited for cannot run while this one spins.
template <class Waiting>
bool spin_while(Waiting waiting, std::chrono::microseconds limit) {
  static const bool several_cpus = std::thread::hardware_concurrency() > 1;
  if (!several_cpus) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (!waiting()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return !waiting();
  }
}

}  // namespace orv::util::thread
