/*
 * Checks a budget that limits the bytes spent on a request's input. The static functions act on
 * the innermost InputBudget object alive, so the scopes in these tests decide which one is
 * charged.
 */
#include "orv/util/memory/InputBudget.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace {

using orv::util::memory::InputBudget;
using orv::util::text::FailurePath;

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

TEST(InputBudgetTest, WithoutABudgetNothingIsChargedOrRefused) {
  EXPECT_TRUE(InputBudget::charge(kMax));
  EXPECT_EQ(InputBudget::available(), kMax);
  EXPECT_NO_THROW(InputBudget::require<std::runtime_error>(kMax, "anything"));
}

TEST(InputBudgetTest, ChargesTheInnermostBudgetUpToItsLimit) {
  InputBudget outer(100);
  EXPECT_TRUE(InputBudget::charge(30));
  {
    InputBudget inner(10);
    // The inner budget counts on its own: its 10 bytes are neither limited by nor added to the
    // outer one, which still stands at 30 afterwards.
    EXPECT_EQ(InputBudget::available(), 10u);
    EXPECT_TRUE(InputBudget::charge(10));
    EXPECT_FALSE(InputBudget::charge(1));  // refused: nothing charged
    EXPECT_EQ(inner.charged(), 10u);
  }
  EXPECT_EQ(outer.charged(), 30u);
  // 30 + 71 = 101 exceeds 100 and charges nothing, so 70 still fits exactly.
  EXPECT_FALSE(InputBudget::charge(71));
  EXPECT_TRUE(InputBudget::charge(70));
  EXPECT_EQ(outer.left(), 0u);
}

TEST(InputBudgetTest, ArrayBytesCountOverheadDataAndMoreDimensionsAndSaturate) {
  EXPECT_EQ(InputBudget::array_bytes(0, 8), InputBudget::array_overhead);
  // 10 * 8 * 2 = 160 bytes of data, plus 5 extra.
  EXPECT_EQ(InputBudget::array_bytes(10, 8, 2, 2, 5), InputBudget::array_overhead + 160 + 5);
  EXPECT_EQ(InputBudget::array_bytes(1, 1, 1, 3), InputBudget::array_overhead + 1 + 3 * sizeof(std::size_t));
  EXPECT_EQ(InputBudget::array_bytes(kMax / 4, 8), kMax);
  EXPECT_EQ(InputBudget::array_bytes(kMax / 32, 8, 2), kMax / 32 * 16 + InputBudget::array_overhead);
  // The data alone comes to kMax - 31; adding the overhead passes the maximum, so the result stops
  // at kMax.
  EXPECT_EQ(InputBudget::array_bytes(kMax / 32, 8, 4), kMax);
  EXPECT_EQ(InputBudget::array_bytes(1, 8, 1, 2, kMax), kMax);
}

TEST(InputBudgetTest, RefusalThrowsTheGivenTypeAndNotesTheBudget) {
  InputBudget budget(1000, "a test's rule");
  ASSERT_TRUE(InputBudget::charge(400));
  // Must exist before the refusal, which leaves its explanation here.
  FailurePath where;
  const std::size_t dims[] = {3, 4, 5};
  // 601 is one byte more than the 600 left. The dimensions only appear in the note; the size is
  // not computed from them.
  EXPECT_THROW(InputBudget::require_array<std::invalid_argument>(601, "int8", dims), std::invalid_argument);
  EXPECT_EQ(where.note(),
            "a int8 array of 3x4x5 needs 601 bytes; the request's input budget is 1000 bytes (a test's rule), of "
            "which 600 are left");
  EXPECT_EQ(budget.charged(), 400u);
  try {
    InputBudget::require<std::runtime_error>(kMax, "the text");
    ADD_FAILURE() << "charged";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), InputBudget::refusal_text);
  }
  InputBudget::require<std::runtime_error>(600, "the rest");
  EXPECT_EQ(budget.left(), 0u);
}

}  // namespace
