#include "json/serialize.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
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

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class SerializeTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(SerializeTextTest, GivesExactText) {
  EXPECT_EQ(json::serialize(GetParam().value), GetParam().text);
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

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
        TextCase{"LargeExponent", Value(1e21), "1e+21"},
        TextCase{"SmallExponent", Value(1e-7), "1e-07"},
        TextCase{"Float", Value(0.1f), "0.1"},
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

TEST(Serialize, ShortestDoublesReadBackBitIdentical) {
  std::mt19937_64 random(20261222);
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = json::serialize(Value(d));
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    std::uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    ASSERT_EQ(back_bits, bits) << text;
    char shortest[32];
    const auto s = std::to_chars(shortest, shortest + sizeof shortest, d);
    ASSERT_EQ(text, std::string(shortest, s.ptr));
  }
}

// The writer finds the shortest digits itself and lays them out as
// std::to_chars does; the two must agree on every double, in particular
// where the notation switches between fixed and scientific.
TEST(Serialize, DoublesAreWrittenAsToCharsWritesThem) {
  std::vector<double> values = {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                9007199254740993.0, 0.3, 2.0 / 3.0, 123456.0, 1234567.0};
  for (int e = -325; e <= 309; ++e) {
    for (const char* digits : {"1", "12", "123456789", "12345678901234567", "9999999999999999"}) {
      const std::string text = std::string(digits) + "e" + std::to_string(e);
      double d = 0;
      std::from_chars(text.data(), text.data() + text.size(), d);
      values.push_back(d);
      values.push_back(std::nextafter(d, 0.0));
    }
  }
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    values.push_back(static_cast<double>(random() >> (random() % 64)));     // integers
    values.push_back(static_cast<double>(random() % 100000) / 1000.0);      // short decimals
  }
  for (double d : values) {
    for (double v : {d, -d}) {
      char expected[32];
      const auto s = std::to_chars(expected, expected + sizeof expected, v);
      ASSERT_EQ(json::serialize(Value(v)), std::string(expected, s.ptr));
    }
  }
}

TEST(Serialize, DeepNestingDoesNotRecurse) {
  constexpr int depth = 1'000'000;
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
  EXPECT_EQ(text.find("{}"), std::size_t{depth / 2 * 1 + depth / 2 * 5});
}

}  // namespace
