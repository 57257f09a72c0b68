/*
 * Checks a signal that fires once and keeps its arguments: slots connected before the firing are
 * called by it, later ones at once with the stored values. Most tests use the signature of a
 * completion callback, where an empty exception pointer is a possible value too. The tests cover
 * order, disconnecting, reset, a refused second firing and calls made from within a running slot.
 */
#include "orv/util/signals/latching_signal.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

namespace {

using orv::util::signals::latching_signal;
using CompletionLatch = latching_signal<void(boost::exception_ptr const&), true>;

// Records every exception pointer a slot receives.
struct Received {
  std::vector<boost::exception_ptr> calls;
  // The returned slot holds a pointer to this object, which must therefore stay in place and
  // outlive any call of the slot.
  auto slot() {
    return [this](const boost::exception_ptr& error) { calls.push_back(error); };
  }
};

// `error` must not be empty, as boost::rethrow_exception needs an exception to throw. One not
// derived from std::exception passes through to the caller.
std::string message_of(const boost::exception_ptr& error) {
  try {
    boost::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

boost::exception_ptr error_with(const std::string& text) {
  return boost::copy_exception(std::runtime_error(text));
}

TEST(LatchingSignalTest, SlotsConnectedBeforeFiringAreCalledInOrder) {
  CompletionLatch latch;
  std::vector<int> order;
  const auto first = latch.connect([&](const boost::exception_ptr&) { order.push_back(1); });
  const auto second = latch.connect([&](const boost::exception_ptr&) { order.push_back(2); });
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(order.empty());

  latch(boost::exception_ptr());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // The inner signal and its connections are gone after the firing.
  EXPECT_FALSE(first->connected());
}

TEST(LatchingSignalTest, SlotConnectedAfterFiringIsCalledAtOnceWithStoredArguments) {
  // The empty pointer gets a round of its own because a signal fired with it must not be mistaken
  // for one that has not fired.
  for (const bool with_error : {false, true}) {
    SCOPED_TRACE(with_error ? "error" : "empty pointer");
    CompletionLatch latch;
    const boost::exception_ptr fired = with_error ? error_with("boom") : boost::exception_ptr();
    latch(fired);

    Received late;
    EXPECT_FALSE(latch.connect(late.slot()));
    ASSERT_EQ(late.calls.size(), 1u);
    // Equal pointers mean that the late slot received the very exception object that was fired.
    EXPECT_EQ(late.calls[0], fired);
    EXPECT_EQ(static_cast<bool>(late.calls[0]), with_error);
  }
}

TEST(LatchingSignalTest, DisconnectedSlotIsNotCalled) {
  CompletionLatch latch;
  Received kept, dropped;
  latch.connect(kept.slot());
  latch.connect(dropped.slot())->disconnect();
  latch(boost::exception_ptr());
  EXPECT_EQ(kept.calls.size(), 1u);
  EXPECT_TRUE(dropped.calls.empty());
}

TEST(LatchingSignalTest, ResetMakesTheNextConnectWaitForTheNextFiring) {
  CompletionLatch latch;
  Received before_reset;
  latch.connect(before_reset.slot());
  latch(error_with("first"));
  // Forgets the stored "first" as well as the fired state; otherwise the next connect() would call
  // its slot at once.
  latch.reset();

  Received after_reset;
  EXPECT_TRUE(latch.connect(after_reset.slot()));
  EXPECT_TRUE(after_reset.calls.empty());

  latch(error_with("second"));
  ASSERT_EQ(after_reset.calls.size(), 1u);
  EXPECT_EQ(message_of(after_reset.calls[0]), "second");
  // Still the one call from the first firing: the reset dropped this slot before the second.
  EXPECT_EQ(before_reset.calls.size(), 1u);
}

TEST(LatchingSignalTest, ResetBeforeFiringDropsEarlierConnections) {
  CompletionLatch latch;
  Received dropped;
  latch.connect(dropped.slot());
  latch.reset();
  latch(boost::exception_ptr());
  EXPECT_TRUE(dropped.calls.empty());
}

TEST(LatchingSignalTest, FiringTwiceFailsAndKeepsTheStoredArguments) {
  CompletionLatch latch;
  latch(error_with("first"));
  // The refusal comes before the arguments are replaced, so the late slot below still receives
  // "first".
  EXPECT_THROW(latch(error_with("second")), std::logic_error);

  Received late;
  latch.connect(late.slot());
  ASSERT_EQ(late.calls.size(), 1u);
  EXPECT_EQ(message_of(late.calls[0]), "first");
}

// The state switches to fired before the slots run, so a slot sees the
// signal as fired: connecting from it calls the new slot at once, firing from
// it fails.
TEST(LatchingSignalTest, SlotSeesTheSignalAsFired) {
  CompletionLatch latch;
  Received nested;
  bool second_firing_failed = false;
  latch.connect([&](const boost::exception_ptr&) {
    EXPECT_FALSE(latch.connect(nested.slot()));
    // Caught inside the slot, so that the error does not travel out through the firing that is
    // calling it.
    try {
      latch(error_with("again"));
    } catch (const std::logic_error&) {
      second_firing_failed = true;
    }
  });
  latch(error_with("first"));
  ASSERT_EQ(nested.calls.size(), 1u);
  // The nested slot gets the arguments of the firing under way, not those of the refused one.
  EXPECT_EQ(message_of(nested.calls[0]), "first");
  EXPECT_TRUE(second_firing_failed);
}

TEST(LatchingSignalTest, SlotMayResetTheSignalWhileItFires) {
  CompletionLatch latch;
  Received later;
  // Connected first and so called first: the signal is already reset when the turn of `later`
  // comes.
  latch.connect([&](const boost::exception_ptr&) { latch.reset(); });
  latch.connect(later.slot());
  latch(error_with("first"));
  // The firing under way still calls the slots it had.
  EXPECT_EQ(later.calls.size(), 1u);

  Received after;
  // The reset made by the slot survives the end of the firing, so this connect() waits.
  EXPECT_TRUE(latch.connect(after.slot()));
  EXPECT_TRUE(after.calls.empty());
}

TEST(LatchingSignalTest, ArgumentsOfOtherSignaturesAreStoredByValue) {
  latching_signal<void(const std::string&, int), true> latch;
  {
    std::string text = "done";
    latch(text, 7);
    // Changing the string, and then letting it go out of scope, would show up below if the signal
    // had kept a reference as its signature suggests.
    text = "changed";
  }
  std::string got_text;
  int got_number = 0;
  latch.connect([&](const std::string& t, int n) {
    got_text = t;
    got_number = n;
  });
  EXPECT_EQ(got_text, "done");
  EXPECT_EQ(got_number, 7);
}

TEST(LatchingSignalTest, UnlockedInnerSignalBehavesTheSame) {
  latching_signal<void(), false> latch;
  int calls = 0;
  latch.connect([&] { ++calls; });
  latch();
  latch.connect([&] { ++calls; });
  // One call came from the firing, the other from connecting after it.
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(latch(), std::logic_error);
}

}  // namespace
