// The floor under a lone client's call: the cost of the one hand-off the
// host's design requires. A call arrives on the HTTP I/O thread and must run
// on the host thread, which sleeps while it has nothing to do; the answer
// comes back to the I/O thread. This program passes a token between two
// threads that way, back and forth, each side sleeping in a futex wait until
// the other wakes it (the raw system call, without the spinning that
// std::atomic::wait does first, so that each hand-off is one sleep and one
// wake), and prints per round trip the process's CPU time and the wall time.
//
//   kyzor_handoff_pingpong [ROUND_TRIPS]
//
// prints "handoff: N round trips, X us CPU and Y us wall per round trip".
// scripts/bench-load.sh runs it pinned as the servers are, so that "bare +
// floor" (the bare server's CPU per request plus this) is measured in the
// same run as the servers.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whose turn it is: even for the host side, odd for the I/O side; each side
// waits until the count reaches its turn, then counts on and wakes the other.
std::atomic<std::uint32_t> turn{0};
static_assert(sizeof(turn) == sizeof(std::uint32_t), "a futex word");

void futex_wait(std::uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&turn), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake() {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&turn), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void play(std::uint32_t first, std::uint32_t round_trips) {
  for (std::uint32_t expected = first; expected < 2 * round_trips; expected += 2) {
    for (std::uint32_t now = turn.load(std::memory_order_acquire); now != expected;
         now = turn.load(std::memory_order_acquire)) {
      futex_wait(now);
    }
    turn.store(expected + 1, std::memory_order_release);
    futex_wake();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t round_trips = 200000;
  if (argc > 1) {
    const char* end = argv[1] + std::strlen(argv[1]);
    if (std::from_chars(argv[1], end, round_trips).ptr != end || round_trips == 0 || round_trips > (1u << 30)) {
      std::fprintf(stderr, "usage: %s [ROUND_TRIPS]\n", argv[0]);
      return 2;
    }
  }
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::thread host([&] { play(0, round_trips); });
  play(1, round_trips);
  host.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = process_cpu_seconds() - cpu_before;
  std::printf("handoff: %llu round trips, %.2f us CPU and %.2f us wall per round trip\n",
              static_cast<unsigned long long>(round_trips), cpu * 1e6 / static_cast<double>(round_trips),
              wall * 1e6 / static_cast<double>(round_trips));
  return 0;
}
