/*
 * Checks three conversions around host errors: building a reading failure and getting its code
 * back, mapping such a code to a protocol error code, and copying an exception into the API's
 * error record. The mapping is table-driven, with one run of the parameterised test per AnswerCase
 * row, while the other tests build their exceptions by hand. The tests share no state, so their
 * order does not matter.
 */
#include "orv/plugins/util/PluginsAdditionalData.hpp"

#include "orv/plugins/util/decode_RuntimeException.hpp"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using orv::plugins::util::error_code_for_reading_failure;
using orv::worker_protocol::error_code;

TEST(ReadingFailureTest, CarriesItsCodeAndText) {
  const auto e = orv::plugins::util::make_reading_failure(3, "message is missing 'rhs' property");
  EXPECT_STREQ(e.what(), "message is missing 'rhs' property");
  EXPECT_EQ(e.getExecutionStatus(), vtutil::cmddistributor::in_execution_arguments);
  EXPECT_TRUE(e.stack().empty());
  EXPECT_EQ(orv::plugins::util::reading_failure_code(e), 3);
}

TEST(ReadingFailureTest, HostErrorHasNoCode) {
  const cmddistributor::RuntimeException e(vtutil::cmddistributor::in_execution_running, "boom");
  EXPECT_FALSE(orv::plugins::util::reading_failure_code(e));
}

struct AnswerCase {
  // Becomes the suffix of the test's name, so it must be unique among the rows and free of spaces
  // and punctuation.
  std::string name;
  std::int32_t code;
  bool json;
  error_code answer;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
  // raw bytes.
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};
class ReadingFailureAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(ReadingFailureAnswerTest, MapsToTheProtocolCode) {
  const auto& c = GetParam();
  EXPECT_EQ(error_code_for_reading_failure(c.code, c.json), c.answer);
}

// Code 1 appears twice because its answer depends on json: invalid_json when true, invalid_message
// when false. 42 and -1 lie outside codes 0 to 5 and must end as unknown_error, as 5 does.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReadingFailureAnswerTest,
    testing::Values(AnswerCase{"InvalidMessage", 0, true, error_code::invalid_message()},
                    AnswerCase{"UnparsableJson", 1, true, error_code::invalid_json()},
                    AnswerCase{"UnparsableOther", 1, false, error_code::invalid_message()},
                    AnswerCase{"NoNargout", 2, false, error_code::no_nargout()},
                    AnswerCase{"NoRhs", 3, true, error_code::no_rhs()},
                    AnswerCase{"InvalidInput", 4, false, error_code::invalid_rhs()},
                    AnswerCase{"OutOfMemory", 5, true, error_code::unknown_error()},
                    AnswerCase{"Unknown", 42, true, error_code::unknown_error()},
                    AnswerCase{"Negative", -1, false, error_code::unknown_error()}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeRuntimeExceptionTest, KeepsFramesInOrderOnlyWhenAsked) {
  const cmddistributor::RuntimeException e(
      vtutil::cmddistributor::in_execution_running, "bad", std::string(""),
      {{"inner.m", "inner", 3}, {"outer.m", "outer", 10}});
  std::ostringstream diagnostics;
  const auto with = orv::plugins::util::decode_RuntimeException(e, true, diagnostics);
  EXPECT_EQ(with.message(), "bad");
  // ASSERT ends the test here if the id is unset, since the next check dereferences it.
  ASSERT_TRUE(with.id());
  EXPECT_EQ(*with.id(), "");
  ASSERT_EQ(with.stack().size(), 2u);
  EXPECT_EQ(with.stack()[0].name(), "inner");
  EXPECT_EQ(with.stack()[1].file(), "outer.m");
  EXPECT_EQ(with.stack()[1].line(), 10u);
  EXPECT_TRUE(orv::plugins::util::decode_RuntimeException(e, false, diagnostics).stack().empty());
  EXPECT_TRUE(diagnostics.str().empty());
}

}  // namespace
