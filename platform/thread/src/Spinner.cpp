#include "platform/thread/Spinner.hpp"

#include "platform/thread/usable_cpus.hpp"

#include <atomic>

namespace platform::thread {
namespace {

std::atomic<unsigned> spinning_threads{0};

}  // namespace

bool Spinner::enter() noexcept {
  // One CPU stays for the thread whose work the spinners wait for.
  static const unsigned most = static_cast<unsigned>(usable_cpus()) - 1;
  unsigned now = spinning_threads.load(std::memory_order_relaxed);
  do {
    if (now >= most) return false;
  } while (!spinning_threads.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void Spinner::leave() noexcept { spinning_threads.fetch_sub(1, std::memory_order_relaxed); }

unsigned Spinner::spinning() noexcept { return spinning_threads.load(std::memory_order_relaxed); }

}  // namespace platform::thread
