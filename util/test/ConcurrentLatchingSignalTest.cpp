/*
 * Checks a signal that remembers having fired: slots connected earlier run when it fires, later
 * ones run at once inside connect(), and reset() makes it ready for another firing. The first
 * tests pin these rules on one thread, including calls made from within a slot. The last two race
 * connect() against firing and reset(), with one atomic counter per slot to show how often it ran.
 */
#include "orv/util/signals/concurrent_latching_signal.hpp"

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using StoppingSignal = orv::util::signals::concurrent_latching_signal<void(), true>;

TEST(ConcurrentLatchingSignalTest, SlotsAreCalledByTheFiringOrAtOnceAfterIt) {
  StoppingSignal signal;
  int before = 0, after = 0;
  // connect() returns something true when the slot was stored for a later firing, and something
  // false when the slot was called at once instead.
  EXPECT_TRUE(signal.connect([&] { ++before; }));
  EXPECT_EQ(before, 0);
  signal();
  EXPECT_EQ(before, 1);
  EXPECT_FALSE(signal.connect([&] { ++after; }));
  EXPECT_EQ(after, 1);
}

TEST(ConcurrentLatchingSignalTest, FiringTwiceWithoutResetFails) {
  StoppingSignal signal;
  EXPECT_FALSE(signal.fired());
  signal();
  EXPECT_TRUE(signal.fired());
  EXPECT_THROW(signal(), std::logic_error);
  signal.reset();
  EXPECT_FALSE(signal.fired());
  EXPECT_NO_THROW(signal());
}

TEST(ConcurrentLatchingSignalTest, ResetMakesTheNextConnectWait) {
  StoppingSignal signal;
  int dropped = 0, waiting = 0;
  signal.connect([&] { ++dropped; });
  // reset() also discards slots that are still waiting, even though the signal has not fired yet.
  signal.reset();
  EXPECT_TRUE(signal.connect([&] { ++waiting; }));
  EXPECT_EQ(waiting, 0);
  signal();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(waiting, 1);
}

// No slot runs under the signal's mutex: a slot may connect, reset and fire
// the signal it is called by.
TEST(ConcurrentLatchingSignalTest, SlotMayUseTheSignalItIsCalledBy) {
  StoppingSignal signal;
  int nested = 0, after_reset = 0;
  // The outer firing calls this slot once. Its reset() drops the slot itself, so the inner firing
  // reaches only the one connected after it; were the outer slot still connected, it would run
  // again and `nested` would become 2.
  signal.connect([&] {
    EXPECT_FALSE(signal.connect([&] { ++nested; }));
    EXPECT_EQ(nested, 1);
    EXPECT_THROW(signal(), std::logic_error);
    signal.reset();
    EXPECT_TRUE(signal.connect([&] { ++after_reset; }));
    signal();
  });
  signal();
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(after_reset, 1);
}

TEST(ConcurrentLatchingSignalTest, DisconnectedSlotIsNotCalled) {
  StoppingSignal signal;
  int calls = 0;
  // Using -> on the result is valid only because the signal has not fired; afterwards the result
  // would be empty.
  signal.connect([&] { ++calls; })->disconnect();
  signal();
  EXPECT_EQ(calls, 0);
}

// Threads connect while another fires: whichever side of the firing a connect
// lands on, its slot is called exactly once.
TEST(ConcurrentLatchingSignalTest, FiredWhileOtherThreadsConnect) {
  constexpr int kThreads = 4;
  constexpr int kSlotsPerThread = 500;
  StoppingSignal signal;
  std::vector<std::atomic<int>> calls(kThreads * kSlotsPerThread);
  // Four connecting threads and the firing one make 5. The count must match the number of
  // arrivals, or the threads would wait forever.
  std::latch go(kThreads + 1);

  std::vector<std::thread> connecting;
  for (int t = 0; t < kThreads; ++t) {
    connecting.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kSlotsPerThread; ++i) {
        // Each pair of t and i has a counter of its own: t = 1, i = 0 is number 500. The slot
        // keeps a reference to it, so `calls` must not be resized.
        std::atomic<int>& count = calls[t * kSlotsPerThread + i];
        signal.connect([&count] { count.fetch_add(1); });
      }
    });
  }
  std::thread firing([&] {
    go.arrive_and_wait();
    signal();
  });
  for (auto& thread : connecting) thread.join();
  firing.join();

  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].load(), 1) << "slot " << i;
  }
}

// Reset, fire and connect from different threads at once: no slot is called
// twice, and once the last firing is over every later connect is called.
TEST(ConcurrentLatchingSignalTest, ResetFireAndConnectFromDifferentThreads) {
  constexpr int kRounds = 300;
  StoppingSignal signal;
  std::vector<std::atomic<int>> calls(kRounds);
  std::latch go(2);

  std::thread cycling([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      // The reset has to come first in each round, since a second firing without it throws, and an
      // exception leaving a thread function ends the program.
      signal.reset();
      signal();
    }
  });
  std::thread connecting([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      std::atomic<int>& count = calls[i];
      signal.connect([&count] { count.fetch_add(1); });
    }
  });
  cycling.join();
  connecting.join();

  // Zero is allowed here: a slot connected before the first reset(), for instance, is dropped
  // without being called.
  for (int i = 0; i < kRounds; ++i) ASSERT_LE(calls[i].load(), 1) << "slot " << i;
  int late = 0;
  // The last step of the cycling thread was a firing, so after the joins the signal is certain to
  // be in the fired state.
  EXPECT_FALSE(signal.connect([&] { ++late; }));
  EXPECT_EQ(late, 1);
}

}  // namespace
