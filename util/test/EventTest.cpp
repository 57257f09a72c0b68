/*
 * Checks the one-shot event that hands a value from a completing thread to waiting ones: storing
 * before or during a wait, replacing a value, and sharing one record among copies.
 */
#include "orv/util/thread/event.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <gtest/gtest.h>

namespace {

using orv::util::thread::event;

TEST(EventTest, ValueSetBeforeWaitIsReturnedAtOnce) {
  event<int> done;
  done(42);
  EXPECT_EQ(done.wait(), 42);
  // Waiting does not consume the value.
  EXPECT_EQ(done.wait(), 42);
}

TEST(EventTest, LaterValueReplacesTheEarlierOne) {
  event<std::string> done;
  done("first");
  done("second");
  EXPECT_EQ(done.wait(), "second");
}

// The blocking start and stop pass a copy of the event as completion callback
// and wait on the original.
TEST(EventTest, CopyWrappedInCallbackSetsTheSharedRecordFromAnotherThread) {
  event<boost::exception_ptr> done;
  boost::function<void(const boost::exception_ptr&)> callback = done;
  std::thread completing(
      [callback] { callback(boost::copy_exception(std::runtime_error("failed"))); });
  const boost::exception_ptr error = done.wait();
  completing.join();
  ASSERT_TRUE(error);
  EXPECT_THROW(boost::rethrow_exception(error), std::runtime_error);
}

TEST(EventTest, EveryWaiterIsWoken) {
  event<int> done;
  std::vector<int> seen(3, 0);
  std::vector<std::thread> waiters;
  // The test holds whether a waiter blocks before done(7) or arrives after it. Each thread writes
  // to its own element, so `seen` needs no lock.
  for (int& slot : seen) {
    waiters.emplace_back([done, &slot] { slot = done.wait(); });
  }
  done(7);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(seen, (std::vector<int>{7, 7, 7}));
}

TEST(EventTest, MovedFromHandleStillRefersToTheRecord) {
  event<int> original;
  // The class declares only copy operations, so std::move copies the handle and both refer to one
  // record.
  event<int> moved = std::move(original);
  original(5);  // NOLINT(bugprone-use-after-move): the handle stays usable.
  EXPECT_EQ(moved.wait(), 5);
}

}  // namespace
