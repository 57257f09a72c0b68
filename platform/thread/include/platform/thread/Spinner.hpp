// Bounded, adaptive spinning for a thread that expects the work it waits
// for within microseconds: waiting a little on the CPU is cheaper than a
// sleep and a wake-up, which cost both threads several microseconds (more
// on a virtual machine), but only while the spinning thread takes a CPU
// that nobody else needs and only where the wait is usually short.
//
// - A process-wide count of spinning threads is at most the usable CPUs
//   (usable_cpus(): affinity mask and cgroup quota) minus one, which stays
//   for the thread that does the awaited work. On one CPU nothing spins; on
//   two, one thread at a time.
// - Each wait site has its own Spinner, which backs off after repeated
//   misses (spins that ran out without the work coming): it then skips
//   spinning for a growing number of waits (up to 64) before it tries
//   again, and spins again at once when a wait it did not spin through
//   turns out to have been short (slept()).
//
// Library kyzor::platform_thread, a shared library so that the count is one for
// the whole process, whichever library spins. Thread safety: a Spinner is
// used by one thread at a time (the thread of its wait site); the count is
// shared by all threads.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::thread {

// Tells the CPU that this thread is spinning, so that it yields resources
// to its sibling threads for a moment.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class Spinner {
 public:
  // A wait site that spins for at most `limit` at a time.
  explicit Spinner(std::chrono::microseconds limit) noexcept : limit_(limit) {}

  // Spins while `waiting()` returns true, for at most the limit, if this
  // site has not backed off and a CPU is free for it. Returns true once
  // `waiting()` has returned false; false when it did not spin, or the time
  // ran out (then the caller sleeps, and may tell slept() how long).
  template <class Waiting>
  bool spin(Waiting waiting) {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    if (!enter()) return false;
    const bool hit = spin_for(waiting);
    leave();
    if (hit) {
      misses_ = 0;
    } else if (++misses_ >= 2) {
      skip_ = misses_ >= 8 ? max_skip : 1u << (misses_ - 2);
    }
    return hit;
  }

  // Reports a wait that was slept through instead of spun: when it was
  // shorter than the limit, spinning would have paid, and the site spins
  // again from its next wait on.
  void slept(std::chrono::steady_clock::duration waited) noexcept {
    if (waited < limit_) {
      misses_ = 0;
      skip_ = 0;
    }
  }

  std::chrono::microseconds limit() const noexcept { return limit_; }

  // The number of threads spinning now, process-wide (tests).
  static unsigned spinning() noexcept;

 private:
  static constexpr unsigned max_skip = 64;

  // Takes a place among the spinning threads when a CPU is free for one
  // more; leave() gives it back.
  static bool enter() noexcept;
  static void leave() noexcept;

  template <class Waiting>
  bool spin_for(Waiting& waiting) {
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        if (!waiting()) return true;
        cpu_relax();
      }
      if (std::chrono::steady_clock::now() >= deadline) return !waiting();
    }
  }

  const std::chrono::microseconds limit_;
  unsigned misses_ = 0;  // spins in a row that ran out
  unsigned skip_ = 0;    // waits left that do not spin
};

}  // namespace platform::thread
