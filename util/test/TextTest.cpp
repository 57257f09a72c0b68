/*
 * Checks the bounded echoes of text and the per-thread failure recorder against exact strings. Two
 * parameterized suites compare the whole result for each row of a table. The recorder tests either
 * let a recursive helper throw and add steps as the exception unwinds, or call the static
 * functions directly, then read the recorder object. That object must be alive before the failure,
 * because the static functions reach it through a thread-local pointer.
 */
#include "orv/util/text/quoted.hpp"

#include "orv/util/text/FailurePath.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using orv::util::text::bounded;
using orv::util::text::FailurePath;
using orv::util::text::quoted;

struct QuotedCase {
  std::string name;
  std::string text;
  std::size_t limit;
  std::string quoted;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing parameter by its name.
void PrintTo(const QuotedCase& c, std::ostream* os) { *os << c.name; }
class QuotedTest : public testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedTest, StaysOnOneLineAndWithinTheLimit) {
  EXPECT_EQ(quoted(GetParam().text, GetParam().limit), GetParam().quoted);
}
INSTANTIATE_TEST_SUITE_P(Cases, QuotedTest, testing::Values(
    QuotedCase{"Empty", "", 8, "\"\""},
    QuotedCase{"Plain", "text/plain", 256, "\"text/plain\""},
    QuotedCase{"QuoteAndBackslash", "a\"b\\c", 256, "\"a\\\"b\\\\c\""},
    QuotedCase{"ControlBytes", std::string("\t\r\n\x01\x7f", 5), 256, "\"\\t\\r\\n\\x01\\x7F\""},
    QuotedCase{"Utf8KeptAsItIs", "\xc3\xa9", 256, "\"\xc3\xa9\""},
    QuotedCase{"Cut", "abcdef", 3, "\"abc...\""}),
    [](const auto& info) { return info.param.name; });

struct BoundedCase {
  std::string name;
  std::string text;
  std::size_t limit;
  std::string bounded;
};
void PrintTo(const BoundedCase& c, std::ostream* os) { *os << c.name; }
class BoundedTest : public testing::TestWithParam<BoundedCase> {};

TEST_P(BoundedTest, CutsAtACharacter) { EXPECT_EQ(bounded(GetParam().text, GetParam().limit), GetParam().bounded); }
// In NotInsideACharacter the cut starts at 3, on the continuation byte 0xA9, and backs off to 2,
// so 5 - 2 = 3 bytes remain.
INSTANTIATE_TEST_SUITE_P(Cases, BoundedTest, testing::Values(
    BoundedCase{"Fits", "abc", 3, "abc"},
    BoundedCase{"Cut", "abcdef", 4, "abcd ... (2 more bytes)"},
    // "é" is two bytes; a cut inside it moves before it.
    BoundedCase{"NotInsideACharacter", "ab\xc3\xa9z", 3, "ab ... (3 more bytes)"},
    BoundedCase{"ToNothing", "\xc3\xa9", 1, " ... (2 more bytes)"}),
    [](const auto& info) { return info.param.name; });

// A failure three levels down, as nested conversions record it.
void fail_at_depth(int depth) {
  try {
    if (depth == 0) {
      FailurePath::note("inner note");
      throw std::runtime_error("leaf");
    }
    fail_at_depth(depth - 1);
  } catch (...) {
    // Runs while unwinding, so depth 0 is recorded first and the outermost depth last; path()
    // reverses that order.
    FailurePath::step_index(static_cast<std::size_t>(depth));
    if (depth == 2) FailurePath::note("outer note");
    throw;
  }
}

TEST(FailurePathTest, RecordsOutermostFirstAndKeepsTheInnermostNote) {
  FailurePath path;
  EXPECT_THROW(fail_at_depth(2), std::runtime_error);
  EXPECT_EQ(path.path(), "[2][1][0]");
  EXPECT_EQ(path.note(), "inner note");
  path.clear();
  EXPECT_EQ(path.path(), "");
  EXPECT_EQ(path.note(), "");
}

TEST(FailurePathTest, InnermostRecorderRecordsAndNothingWithoutOne) {
  EXPECT_THROW(fail_at_depth(1), std::runtime_error);  // no recorder: nothing happens
  FailurePath outer;
  {
    FailurePath inner;
    EXPECT_THROW(fail_at_depth(0), std::runtime_error);
    EXPECT_EQ(inner.path(), "[0]");
  }
  // The inner recorder's destructor has made this one active again, but the steps it took are not
  // passed on.
  EXPECT_EQ(outer.path(), "");
  EXPECT_THROW(fail_at_depth(0), std::runtime_error);
  EXPECT_EQ(outer.path(), "[0]");
}

TEST(FailurePathTest, EraseForgetsWhatWasRecordedBetweenMarks) {
  FailurePath path;
  FailurePath::step(".kept");
  const std::size_t from = FailurePath::mark();
  FailurePath::step("[1]");
  FailurePath::note("dropped note");
  const std::size_t to = FailurePath::mark();
  FailurePath::step("[2]");
  // The marks are 1 and 3, so "[1]" and the note go, while the later "[2]" stays and is printed
  // first as the outer step.
  FailurePath::erase(from, to);
  EXPECT_EQ(path.path(), "[2].kept");
  EXPECT_EQ(path.note(), "");
}

TEST(FailurePathTest, LongPathShowsItsEnds) {
  FailurePath path;
  // 50 steps exceed the 40 shown, so path() jumps from index 20 to 30.
  for (std::size_t i = 0; i < 50; ++i) FailurePath::step_index(49 - i);  // innermost first
  std::string expected;
  for (std::size_t i = 0; i < 20; ++i) expected += "[" + std::to_string(i) + "]";
  expected += "...";
  for (std::size_t i = 30; i < 50; ++i) expected += "[" + std::to_string(i) + "]";
  EXPECT_EQ(path.path(), expected);
}

}  // namespace
