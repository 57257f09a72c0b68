/*
 * Checks the JSON text that json::serialize writes, chiefly for numbers. A table of values pins
 * the exact text for escapes, containers and chosen numbers, while two broader tests run many
 * doubles and floats through the writer. Those two share expected_text, which builds the wanted
 * layout with std::to_chars and so checks the writer's own digit and notation code independently.
 * The last test serializes a million nested containers, which the writer must handle without using
 * the call stack for each level.
 */
#include "json/serialize.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using json::Array;
using json::Null;
using json::Object;
using json::Value;

struct TextCase {
  std::string name;
  Value value;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SerializeTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(SerializeTextTest, GivesExactText) {
  EXPECT_EQ(json::serialize(GetParam().value), GetParam().text);
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Integral values below 10^21 must show their exact digits, not the shortest ones padded with
// zeros: the double nearest 123456789012345680000 is 123456789012345683968, and 1e20f is
// 100000002004087734272. At 10^21 the shorter notation wins, giving 1e+21. NulByte passes a length
// because a plain C string would end at its zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerializeTextTest,
    testing::Values(
        TextCase{"MembersInKeyOrder",
                 Value(Object{{"b", Value(Array{Value(1), Value(2.5), Value(true), Value(Null{})})},
                              {"a", Value("x")}}),
                 R"({"a":"x","b":[1,2.5,true,null]})"},
        TextCase{"EmptyContainers", Value(Array{Value(Array{}), Value(Object{})}), "[[],{}]"},
        TextCase{"Escapes", Value(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14)),
                 R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f\""},
        TextCase{"NulByte", Value(std::string("a\0b", 3)), R"("a\u0000b")"},
        TextCase{"Utf8AndInvalidBytesUnchanged", Value("\xC3\xA9\xF0\x9F\x98\x80\xFF"),
                 "\"\xC3\xA9\xF0\x9F\x98\x80\xFF\""},
        TextCase{"EscapedKey", Value(Object{{"a\"b", Value(false)}}), R"({"a\"b":false})"},
        TextCase{"IntegralDouble", Value(5.0), "5"},
        TextCase{"NegativeZero", Value(-0.0), "-0"},
        TextCase{"ShortestFraction", Value(0.1), "0.1"},
        TextCase{"Half", Value(0.5), "0.5"},
        TextCase{"SmallExponent", Value(1e-7), "1e-07"},
        TextCase{"SmallExponentWithDigits", Value(1.5e-7), "1.5e-07"},
        TextCase{"IntegerInDigitsNotExponent", Value(100000.0), "100000"},
        TextCase{"NegativeIntegerInDigits", Value(-1200000.0), "-1200000"},
        TextCase{"TenToTheSixteen", Value(1e16), "10000000000000000"},
        TextCase{"TwoToTheFiftyThree", Value(9007199254740992.0), "9007199254740992"},
        TextCase{"TwoToTheFiftyThreePlusTwo", Value(9007199254740994.0), "9007199254740994"},
        TextCase{"IntegerWithExactDigitsNotShortest", Value(1152921504606846976.0),
                 "1152921504606846976"},
        TextCase{"TenToTheTwenty", Value(1e20), "100000000000000000000"},
        TextCase{"LargestIntegersInDigits", Value(123456789012345680000.0), "123456789012345683968"},
        TextCase{"FewDigitsBelowTenToTheTwentyOne", Value(1.23456789012345e20),
                 "123456789012344995840"},
        TextCase{"TenToTheTwentyOneInExponent", Value(1e21), "1e+21"},
        TextCase{"NegativeTenToTheTwentyOneInExponent", Value(-1e21), "-1e+21"},
        TextCase{"LargeExponent", Value(1e300), "1e+300"},
        TextCase{"Float", Value(0.1f), "0.1"},
        TextCase{"IntegralFloatInDigits", Value(100000.0f), "100000"},
        TextCase{"IntegralFloatWithExactDigits", Value(1e20f), "100000002004087734272"},
        TextCase{"LargeFloatInExponent", Value(1e30f), "1e+30"},
        TextCase{"FloatNegativeZero", Value(-0.0f), "-0"},
        TextCase{"SmallFloat", Value(1.5e-7f), "1.5e-07"},
        TextCase{"NaNIsNull", Value(nan), "null"},
        TextCase{"InfinitiesAreNull", Value(Array{Value(inf), Value(-inf), Value(float(inf))}),
                 "[null,null,null]"},
        TextCase{"UndefinedIsNull", Value(Object{{"u", Value()}}), R"({"u":null})"}),
    [](const auto& info) { return info.param.name; });

TEST(Serialize, AppendsToExistingText) {
  std::string out = "prefix:";
  json::serialize(Value(Array{Value("a")}), out);
  EXPECT_EQ(out, R"(prefix:["a"])");
}

// The text the writer must give: an integral value below 10^21 in magnitude
// as std::to_chars writes it in fixed notation (all its exact digits), any
// other value as std::to_chars writes it.
template <class T>
std::string expected_text(T v) {
  // Large enough for either layout: a sign and 21 digits in fixed notation, or 24 characters for a
  // double such as -2.2250738585072014e-308.
  char buffer[64];
  const bool integral = std::trunc(v) == v && std::fabs(static_cast<double>(v)) < 1e21;
  const auto r = integral ? std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed)
                          : std::to_chars(buffer, buffer + sizeof buffer, v);
  // std::to_chars writes no terminating null, so the end comes from r.ptr.
  return std::string(buffer, r.ptr);
}

// The text of `v` reads back whole as the same bits and is laid out as
// expected_text says; returns false, after reporting, where it does not.
template <class T, class Bits>
bool reads_back_bit_identical(T v) {
  const std::string text = json::serialize(Value(v));
  T back = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
  EXPECT_EQ(r.ec, std::errc()) << text;
  // std::from_chars stops without an error at the first character it cannot use, so only the end
  // pointer proves that the whole text was read.
  EXPECT_EQ(r.ptr, text.data() + text.size()) << text;
  // Comparing bits tells -0 from 0, which are equal as numbers.
  EXPECT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(v)) << text;
  EXPECT_EQ(text, expected_text(v));
  // HasFailure covers the whole running test, so one failure makes every later call return false
  // too; the callers' ASSERT_TRUE stops at the first bad value.
  return !testing::Test::HasFailure();
}

// Random bit patterns, as doubles and as floats.
TEST(Serialize, NumbersReadBackBitIdentical) {
  std::mt19937_64 random(20261222);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = random();
    // Random bits spread the values over all exponents, subnormals included.
    const double d = std::bit_cast<double>(bits);
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    // NaN and infinities are written as null, which does not read back as a number.
    if (std::isfinite(d)) {
      // The inner parentheses keep the macro from splitting its argument at the comma between the
      // template arguments.
      ASSERT_TRUE((reads_back_bit_identical<double, std::uint64_t>(d)));
    }
    if (std::isfinite(f)) {
      ASSERT_TRUE((reads_back_bit_identical<float, std::uint32_t>(f)));
    }
  }
}

// The writer finds the shortest digits itself and chooses the notation
// itself; it must agree with expected_text on every double and float, in
// particular where the notation switches between fixed and scientific and
// around 10^21, where integers stop being written in digits.
TEST(Serialize, NumbersAreLaidOutAsExpected) {
  std::vector<double> values = {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                9007199254740993.0, 0.3, 2.0 / 3.0, 123456.0, 1234567.0};
  // The range runs past both ends of double on purpose. For a text such as 12e309 std::from_chars
  // reports an error and leaves d at 0, so zero is tested instead.
  for (int e = -325; e <= 309; ++e) {
    for (const char* digits : {"1", "12", "123456789", "12345678901234567", "9999999999999999"}) {
      const std::string text = std::string(digits) + "e" + std::to_string(e);
      double d = 0;
      std::from_chars(text.data(), text.data() + text.size(), d);
      values.push_back(d);
      values.push_back(std::nextafter(d, 0.0));
      // For d >= 0 the target 2 * d + 1 lies above d, so this is the next double up, as the line
      // before gives the next one down. Neighbours of short decimals usually need many more
      // digits.
      values.push_back(std::nextafter(d, 2 * d + 1));
    }
  }
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // The random shift varies the bit length, so small integers turn up as well as 64-bit ones.
    values.push_back(static_cast<double>(random() >> (random() % 64)));     // integers
    // A 53-bit integer times at most 2^19 stays below 2^72, about 4.7 * 10^21, so these values
    // fall on both sides of 10^21.
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 20)));
    values.push_back(static_cast<double>(random() % 100000) / 1000.0);      // short decimals
  }
  for (double d : values) {
    for (double v : {d, -d}) {
      ASSERT_EQ(json::serialize(Value(v)), expected_text(v));
      const auto f = static_cast<float>(v);
      // Doubles too large for a float are left out here, as infinity would be written as null.
      if (std::isfinite(f)) {
        ASSERT_EQ(json::serialize(Value(f)), expected_text(f));
      }
    }
  }
}

TEST(Serialize, DeepNestingDoesNotRecurse) {
  constexpr int depth = 1'000'000;
  // The innermost value is an empty object. Even steps wrap it in an object and odd steps in an
  // array, so the last step, 999999, makes the outermost container an array.
  Value v(Object{});
  for (int i = 0; i < depth; ++i) {
    Value next = (i % 2) ? Value(Array{}) : Value(Object{});
    if (next.is<Array>()) next.as_array().push_back(std::move(v));
    else next.as_object().emplace("k", std::move(v));
    v = std::move(next);
  }
  const std::string text = json::serialize(v);
  // Each level adds "[" "]" or "{"k":" "}".
  EXPECT_EQ(text.size(), 2u + depth / 2 * 2 + depth / 2 * 6);
  EXPECT_EQ(text.substr(0, 12), R"([{"k":[{"k":)");
  EXPECT_EQ(text.substr(text.size() - 4), "}]}]");
  // The first "{}" is the innermost object, which follows all the openers: 500000 of "[" and
  // 500000 of the five characters {"k": put it at offset 3000000.
  EXPECT_EQ(text.find("{}"), std::size_t{depth / 2 * 1 + depth / 2 * 5});
}

}  // namespace
