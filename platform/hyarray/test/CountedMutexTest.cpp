#include "foundation/msg_svc/threadutil/CountedMutex.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using foundation::msg_svc::threadutil::CountedMutex;
using foundation::msg_svc::threadutil::host_global_lock;

TEST(CountedMutexTest, CountsReentryOfTheOwner) {
  CountedMutex m;
  EXPECT_EQ(m.count(), 0u);
  m.lock();
  {
    std::lock_guard<CountedMutex> again(m);
    EXPECT_EQ(m.count(), 2u);
    std::unique_lock<CountedMutex> third(m);
    EXPECT_EQ(m.count(), 3u);
    EXPECT_TRUE(m.try_lock());
    EXPECT_EQ(m.count(), 4u);
    m.unlock();
  }
  EXPECT_EQ(m.count(), 1u);
  EXPECT_TRUE(m.held_by_this_thread());
  m.unlock();
  EXPECT_EQ(m.count(), 0u);
  EXPECT_FALSE(m.held_by_this_thread());
  m.unlock();  // not held: changes nothing
  EXPECT_EQ(m.count(), 0u);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(CountedMutexTest, OtherThreadsWaitAndSeeNoHolds) {
  CountedMutex m;
  m.lock();
  m.lock();
  std::promise<void> tried;
  std::promise<void> released;
  bool other_try = true;
  std::size_t other_count = 99;
  bool other_locked_after_release = false;
  std::thread other([&] {
    other_try = m.try_lock();
    other_count = m.count();
    m.unlock();  // not the owner: must not release the holder's lock
    tried.set_value();
    released.get_future().wait();
    m.lock();  // blocks until the owner's last unlock
    other_locked_after_release = m.count() == 1;
    m.unlock();
  });
  tried.get_future().wait();
  EXPECT_FALSE(other_try);
  EXPECT_EQ(other_count, 0u);
  EXPECT_EQ(m.count(), 2u);
  m.unlock();
  m.unlock();
  released.set_value();
  other.join();
  EXPECT_TRUE(other_locked_after_release);
}

// Two threads that increment a plain counter under the lock, each with
// nested holds, never lose an update; ThreadSanitizer checks the rest.
TEST(CountedMutexTest, ContendingThreadsAreExcluded) {
  CountedMutex& m = host_global_lock();
  EXPECT_EQ(&m, &host_global_lock());
  long counter = 0;
  constexpr int kRounds = 20000;
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard<CountedMutex> outer(m);
      std::lock_guard<CountedMutex> inner(m);
      ++counter;
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 2L * kRounds);
  EXPECT_EQ(m.count(), 0u);
}

}  // namespace
