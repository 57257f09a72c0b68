/*
 * Checks the text parser from the outside: what value a text gives, how many bytes it takes, and
 * which failure is reported at which offset. The rows of ParseTest go through parse_exact, which
 * parses a copy of the text and turns the end position into an offset to compare with the row.
 * Number tests compare bit patterns with std::from_chars, and the large-array test walks the
 * parsed value to compare capacity with size. Others cover the input budget, the skipping of white
 * space and comments, and the texts of the result kinds.
 */
#include "jsontext/TextParser.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "json/serialize.hpp"
#include "orv/util/memory/InputBudget.hpp"

namespace json {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to sit in the
// namespace of the types they print. A failed comparison of two values then shows them as JSON
// text.
void PrintTo(const Value& v, std::ostream* os) { *os << serialize(v); }
void PrintTo(ParseResult r, std::ostream* os) {
  *os << static_cast<int>(r) << " (" << get_parse_result_description(r) << ")";
}
}  // namespace json

namespace {

using json::Array;
using json::Null;
using json::Object;
using json::ParseResult;
using json::Value;

// Parses a heap copy of exactly `text`, so that AddressSanitizer sees any
// read past the end.
struct Parsed {
  ParseResult result;
  std::ptrdiff_t offset;
  Value value;
};
Parsed parse_exact(std::string_view text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  const char* begin = copy.get();
  jsontext::ParseOutcome r = jsontext::parse(begin, begin + text.size());
  // The position points into the copy, which is freed on return, so it leaves here as an offset
  // from the start of the text.
  return {r.result, r.position - begin, std::move(r.value)};
}

struct ParseCase {
  std::string name;
  std::string text;
  ParseResult result;
  std::ptrdiff_t offset;  // success: bytes read; failure: furthest position
  Value value;            // on success
};
// Prints the name alone, since a row's text can be a megabyte long or hold NUL and other
// unprintable bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesValueOrFailureAndPosition) {
  const ParseCase& c = GetParam();
  const Parsed r = parse_exact(c.text);
  EXPECT_EQ(r.result, c.result) << json::get_parse_result_description(r.result);
  EXPECT_EQ(r.offset, c.offset);
  if (c.result == ParseResult::success) {
    EXPECT_EQ(r.value, c.value);
  } else {
    // A failure part way through a container must not hand out the elements read before it.
    EXPECT_TRUE(r.value.is<json::Undefined>());
  }
}

// A row for a text that parses. With `read` left at -1 the parser must take the whole text; a row
// such as "12abc" passes 2, because the bytes after the value are left to the caller. The size is
// taken before `text` is moved from.
ParseCase ok(std::string name, std::string text, Value v, std::ptrdiff_t read = -1) {
  const auto n = read < 0 ? static_cast<std::ptrdiff_t>(text.size()) : read;
  return {std::move(name), std::move(text), ParseResult::success, n, std::move(v)};
}
ParseCase bad(std::string name, std::string text, ParseResult kind, std::ptrdiff_t at) {
  // The value given here is a filler: on failure the test compares kind and offset and asks for
  // Undefined.
  return {std::move(name), std::move(text), kind, at, Value()};
}

Value arr(std::initializer_list<Value> v) { return Value(Array(v)); }

using R = ParseResult;
const double inf = std::numeric_limits<double>::infinity();

// A zero followed by another digit takes the run of digits and an exponent but no fraction, so
// "007.5" gives 7 and stops at offset 3. A minus commits to a number, so "-x" fails at 1 for want
// of a digit, while "+1" fails at 0 as no value at all. In "0.000000001234567890123" the first
// eight-digit word after the point is all zeros and adds no significant digits; the rest gives the
// mantissa 1234567890123 with 21 digits after the point, so one division by 1e21 yields the
// result.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseTest,
    testing::Values(
        ok("Zero", "0", Value(0.0)), ok("Integer", "-12", Value(-12.0)),
        ok("Fraction", "0.5", Value(0.5)), ok("Exponents", "[1E2,1e-2,2.5E+3]",
                                               arr({Value(100.0), Value(0.01), Value(2500.0)})),
        ok("LeadingZerosRead", "007", Value(7.0)),
        ok("LeadingZerosTakeNoFraction", "007.5", Value(7.0), 3),
        ok("NegativeLeadingZeros", "-007", Value(-7.0)),
        ok("LeadingZerosTakeExponent", "007e2", Value(700.0)),
        ok("EndsAtFirstByteThatDoesNotFit", "12abc", Value(12.0), 2),
        ok("HugeExponentIsInfinity", "1e999999", Value(inf)),
        ok("NegativeHugeExponentIsMinusInfinity", "-1e999999", Value(-inf)),
        ok("TinyExponentIsZero", "1e-999999", Value(0.0)),
        ok("ExponentOverflowingAnyInteger", "1e99999999999999999999999", Value(inf)),
        ok("ManyFractionDigits", "0.1000000000000000055511151231257827", Value(0.1)),
        ok("Subnormal", "4.9e-324", Value(std::numeric_limits<double>::denorm_min())),
        ok("ZeroWithHugeExponent", "0e999999", Value(0.0)),
        ok("ZeroFractionWithHugeExponent", "-0.000e999999", Value(-0.0)),
        ok("EightDigitRunsWithLeadingZeros", "0.000000001234567890123", Value(1.234567890123e-9)),
        ok("TwentyDigitsGoTheLongWay", "12345678901234567891", Value(12345678901234567891.0)),
        ok("EightDigitRunEndsAtNonDigit", "[12345678,123456789.12345678]",
           arr({Value(12345678.0), Value(123456789.12345678)})),
        ok("ExactShortFormWithExponent", "125e-2", Value(1.25)),
        bad("MinusThenLetter", "-x", R::expected_digit, 1),
        bad("MinusAtEnd", "-", R::unexpected_end, 1),
        bad("ExponentAtEnd", "0.5e", R::unexpected_end, 4),
        bad("ExponentSignAtEnd", "1e+", R::unexpected_end, 3),
        bad("ExponentWithoutDigit", "1e+x", R::expected_exponent_digit, 3),
        bad("PointAtEnd", "1.", R::unexpected_end, 2),
        bad("PointWithoutDigit", "1.x", R::expected_fraction_digit, 2),
        bad("LeadingPlus", "+1", R::expected_string, 0),
        bad("LeadingPoint", ".5", R::expected_string, 0),
        bad("NaNWord", "NaN", R::expected_string, 0),
        bad("MinusInfinityWord", "-Infinity", R::expected_digit, 1)),
    [](const auto& info) { return info.param.name; });

// A literal that is cut short or misspelt reports expected_string at its first byte, even at the
// end of the text, where a number or string would report unexpected_end. White space and comments
// before the top-level value are the caller's to skip, so both fail at offset 0. The NUL row gives
// its length, because a plain literal would end at that byte and make an empty string.
INSTANTIATE_TEST_SUITE_P(
    Literals, ParseTest,
    testing::Values(
        ok("True", "true", Value(true)), ok("False", "false", Value(false)),
        ok("Null", "null", Value(Null{})),
        ok("FollowingBytesLeftToCaller", "truex", Value(true), 4),
        bad("TrueCutShort", "tru", R::expected_string, 0),
        bad("NullCutShort", "nul", R::expected_string, 0),
        bad("FalseMisspelt", "fasle", R::expected_string, 0),
        bad("CutShortInArray", "[tru", R::expected_string, 1),
        bad("CapitalisedInArray", "[1,True]", R::expected_string, 3),
        bad("EmptyText", "", R::unexpected_end, 0),
        bad("LeadingWhiteSpaceIsNotSkipped", " 1", R::expected_string, 0),
        bad("BadToken", "x", R::expected_string, 0),
        bad("NulByte", std::string("\0", 1), R::expected_string, 0),
        bad("TopLevelComment", "/**/1", R::expected_string, 0)),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Strings, ParseTest,
    testing::Values(
        ok("Plain", R"("abc")", Value("abc")), ok("Empty", R"("")", Value("")),
        ok("ShortEscapes", R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")),
        ok("UnicodeEscapes", R"("\u00e9\u20AC\u0000")", Value(std::string("\xC3\xA9\xE2\x82\xAC\0", 6))),
        ok("SurrogatePair", R"("\ud83d\uDE00")", Value("\xF0\x9F\x98\x80")),
        ok("LoneLowSurrogate", R"("a\uDC00b")", Value("a\xEF\xBF\xBD" "b")),
        ok("HighSurrogateThenNonLow", R"("\uD800\u0041")", Value("\xEF\xBF\xBD" "A")),
        ok("ControlBytesTakenUnchanged", "\"a\x01\t\nb\"", Value("a\x01\t\nb")),
        ok("InvalidUtf8TakenUnchanged", "\"\xFF\xC3(\xED\xA0\x80\"", Value("\xFF\xC3(\xED\xA0\x80")),
        ok("NulBytesTakenUnchanged", std::string("\"a\0b\"", 5), Value(std::string("a\0b", 3))),
        ok("EndsAtClosingQuote", R"("a"b")", Value("a"), 3),
        bad("Unterminated", R"("abc)", R::unexpected_end, 4),
        bad("EscapeAtEnd", R"("ab\)", R::unexpected_end, 4),
        bad("UnknownEscape", R"("a\x")", R::invalid_escape, 3),
        bad("ShortUnicodeEscape", R"("\u12")", R::invalid_unicode_escape, 5),
        bad("UnicodeEscapeAtEnd", R"("\u12)", R::unexpected_end, 5),
        bad("HighSurrogateAlone", R"("\uD800")", R::invalid_unicode_escape, 7),
        bad("HighSurrogateThenOtherEscape", R"("\uD800\n")", R::invalid_unicode_escape, 8),
        bad("HighSurrogateAtEnd", R"("\uD800)", R::unexpected_end, 7),
        bad("HighSurrogateThenBadUnit", R"("\uD800\uZ")", R::invalid_unicode_escape, 9)),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Containers, ParseTest,
    testing::Values(
        ok("EmptyArray", "[ ]", arr({})), ok("EmptyObject", "{ }", Value(Object{})),
        ok("WhiteSpaceOfAllKinds", "[\v1\f,\r\n\t2 ]", arr({Value(1.0), Value(2.0)})),
        ok("Nested", R"({"a":[1,{"b":null}],"c":"d"})",
           Value(Object{{"a", arr({Value(1.0), Value(Object{{"b", Value(Null{})}})})},
                        {"c", Value("d")}})),
        ok("RepeatedKeyKeepsFirst", R"({"a":1,"a":2,"b":3,"a":4})",
           Value(Object{{"a", Value(1.0)}, {"b", Value(3.0)}})),
        ok("CommentsBetweenElements", "[1/*c*/,2//x\n, /*/ */3]",
           arr({Value(1.0), Value(2.0), Value(3.0)})),
        ok("CommentsBetweenMembers", "{/*a*/\"a\"/*b*/:/*c*/1/*d*/,//e\n\"b\"//f\n:2}",
           Value(Object{{"a", Value(1.0)}, {"b", Value(2.0)}})),
        ok("TrailingDataNotRead", "[1] x", arr({Value(1.0)}), 3),
        bad("ArrayWithoutSeparator", "[1 2]", R::expected_array_separator, 3),
        bad("ArrayTrailingComma", "[1,]", R::expected_string, 3),
        bad("ArrayUnclosed", "[1", R::unexpected_end, 2),
        bad("ArrayOpenOnly", "[", R::unexpected_end, 1),
        bad("ArrayAfterComma", "[1, ", R::unexpected_end, 4),
        bad("ObjectWithoutColon", R"({"a" 1})", R::expected_colon, 5),
        bad("ObjectKeyNotString", "{1:2}", R::expected_string, 1),
        bad("ObjectTrailingComma", R"({"a":1,})", R::expected_string, 7),
        bad("ObjectWithoutSeparator", R"({"a":1 "b":2})", R::expected_object_separator, 7),
        bad("ObjectUnclosed", R"({"a":1)", R::unexpected_end, 6),
        bad("ObjectKeyAtEnd", R"({"a":1,)", R::unexpected_end, 7),
        bad("ObjectValueMissing", R"({"a":})", R::expected_string, 5),
        bad("ObjectKeyUnterminated", R"({"a)", R::unexpected_end, 3),
        bad("NestedFailureKeepsItsPosition", "[[1,2],[3 4]]", R::expected_array_separator, 10),
        bad("LoneSlashAfterElement", "[1 /x]", R::expected_array_separator, 3),
        bad("LoneSlashAtEnd", "[1 /", R::expected_array_separator, 3),
        bad("LoneSlashBeforeElement", "[1,/x 2]", R::expected_string, 3),
        bad("LoneSlashInObject", R"({"a":1 / "b":2})", R::expected_object_separator, 7),
        bad("UnterminatedComment", "[1 /* x", R::unexpected_end, 7),
        bad("LineCommentToEnd", "[1 // x", R::unexpected_end, 7)),
    [](const auto& info) { return info.param.name; });

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The outermost container is at index 0, so the first bracket past the limit is at index
// max_nesting_depth. Each object level writes the five bytes {"k": and its brace past the limit is
// therefore at five times that. The megabyte of brackets must stop at the same place as the short
// text: the limit, not the length of the input, bounds the recursion.
INSTANTIATE_TEST_SUITE_P(
    Nesting, ParseTest,
    testing::Values(
        ParseCase{"ArraysAtTheLimit", nested(jsontext::max_nesting_depth), R::success,
                  2 * jsontext::max_nesting_depth,
                  [] {
                    Value v(Array{});
                    // The empty array is the first level, so the loop adds one fewer than the
                    // limit.
                    for (int i = 1; i < jsontext::max_nesting_depth; ++i) v = arr({std::move(v)});
                    return v;
                  }()},
        bad("ArraysOnePastTheLimit", nested(jsontext::max_nesting_depth + 1), R::nesting_too_deep,
            jsontext::max_nesting_depth),
        bad("ObjectsOnePastTheLimit",
            [] {
              std::string s;
              // Runs once more than the limit. The objects are left open, as the failure has to
              // come at the last brace, before their ends matter.
              for (int i = 0; i <= jsontext::max_nesting_depth; ++i) s += "{\"k\":";
              return s;
            }(),
            R::nesting_too_deep, 5 * jsontext::max_nesting_depth),
        bad("MegabyteOfOpeningBrackets", std::string(1 << 20, '['), R::nesting_too_deep,
            jsontext::max_nesting_depth)),
    [](const auto& info) { return info.param.name; });

TEST(Parse, ObjectMembersComeOutInKeyOrder) {
  const Parsed r = parse_exact(R"({"b":1,"a":2,"B":3})");
  ASSERT_EQ(r.result, ParseResult::success);
  std::string keys;
  for (const auto& m : r.value.as_object()) keys += m.first;
  // Members are iterated in byte order of their keys, where 'B' (0x42) comes before 'a' (0x61),
  // and not in the order of the text.
  EXPECT_EQ(keys, "Bab");
}

TEST(Parse, NegativeZeroKeepsItsSign) {
  const Parsed r = parse_exact("-0");
  ASSERT_EQ(r.result, ParseResult::success);
  // -0.0 compares equal to 0.0, so the sign bit has to be looked at directly.
  EXPECT_TRUE(std::signbit(r.value.as_double()));
}

TEST(Parse, LongRunOfDigitsGivesNearestDouble) {
  // Too many digits for the short conversions and too large for std::from_chars, so
  // string_to_double decides: the leading digit stands for 10^100000, which gives infinity.
  const Parsed big = parse_exact(std::string("1").append(100000, '0'));
  ASSERT_EQ(big.result, ParseResult::success);
  EXPECT_EQ(big.value.as_double(), inf);
  // Leading zeros do not count as significant, however many there are; the twenty digits after
  // them are one too many for the 64-bit mantissa and go to std::from_chars.
  const Parsed exact = parse_exact(std::string(100000, '0') + "12345678901234567890");
  ASSERT_EQ(exact.result, ParseResult::success);
  EXPECT_EQ(exact.value.as_double(), 12345678901234567890.0);
  // There are 401 digits after the point and the exponent is 400, so the power of ten is -1 and
  // the value is 1 / 10.
  const Parsed fraction = parse_exact("0." + std::string(400, '0') + "1e400");
  ASSERT_EQ(fraction.result, ParseResult::success);
  EXPECT_EQ(fraction.value.as_double(), 0.1);
}

// A long run of digits shifts the value by its length; an exponent with
// more digits than fit the reader's counter must still shift it back the
// whole way, in the parser and in string_to_double.
TEST(Parse, HugeExponentAgainstLongDigitRun) {
  // In the first case the leading digit is at 10^-99991 and the exponent adds 1000000. The sum,
  // 900009, is positive, so the result is infinity. With "1", these zeros and e-1000000 the sum is
  // 99990 - 1000000, which is negative and gives zero. The last case comes back into range: 200000
  // digits after the point against an exponent of 200005 leave 1e5.
  const std::string zeros(99990, '0');
  const struct {
    const char* name;
    std::string text;
    double value;
  } cases[] = {
      {"FractionOfZerosTimesHugePower", "0." + zeros + "1e1000000", inf},
      {"NegativeFractionOfZerosTimesHugePower", "-0." + zeros + "1e1000000", -inf},
      {"LongMantissaAfterZerosTimesHugePower", "0." + zeros + "1234567890123456789e1000000", inf},
      {"LongIntegerTimesTinyPower", "1" + zeros + "e-1000000", 0.0},
      {"NegativeLongIntegerTimesTinyPower", "-1" + zeros + "e-1000000", -0.0},
      {"LongIntegerWithLongMantissaTimesTinyPower", "1234567890123456789" + zeros + "e-1000000", 0.0},
      {"BackInRange", "0." + std::string(199999, '0') + "1e200005", 1e5},
  };
  for (const auto& c : cases) {
    const Parsed r = parse_exact(c.text);
    ASSERT_EQ(r.result, ParseResult::success) << c.name;
    // Bit patterns are compared because == would take 0.0 for the -0.0 that a negative number too
    // small for a double must give.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value.as_double()), std::bit_cast<std::uint64_t>(c.value))
        << c.name << ": " << r.value.as_double();
    // Called directly as well, since Parser::number may settle a text by its own short conversions
    // and never reach this function.
    const double direct = jsontext::detail::string_to_double(c.text.data(), c.text.data() + c.text.size());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(direct), std::bit_cast<std::uint64_t>(c.value))
        << c.name << ": " << direct;
  }
}

// The parser and string_to_double take a shortcut for short numbers; both
// must agree bit for bit with std::from_chars, the reference for the nearest
// double.
TEST(Parse, NumbersMatchFromChars) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing text comes
  // up again on the next run.
  std::mt19937_64 random(7);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + random() % 10);
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = (random() % 2 ? "-" : "");
    if (random() % 2) {
      text += std::to_string(random() % 100000000);
    } else {
      // A leading zero would make the two readers differ by design: for "012.5" the parser stops
      // before the point, while std::from_chars reads on.
      text += static_cast<char>('1' + random() % 9);  // long integer parts, no leading zero
      // Gives 1 to 22 digits in the integer part, on both sides of the 19 that the 64-bit mantissa
      // is used for.
      text += digits(static_cast<int>(random() % 22));
    }
    // At least one digit follows the point, as the parser rejects "1." at the end of a text.
    if (random() % 4) text.append(".").append(digits(1 + static_cast<int>(random() % 24)));
    if (random() % 3 == 0) {
      text += (random() % 2 ? "e-" : "e");
      text += std::to_string(random() % 40);
    }
    double expected = 0;
    // The texts stay far inside the range of a double, so an error here would mean a badly made
    // text, not a parser fault.
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc()) << text;
    const Parsed r = parse_exact(text);
    ASSERT_EQ(r.result, ParseResult::success) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value.as_double()), std::bit_cast<std::uint64_t>(expected)) << text;
    const double direct = jsontext::detail::string_to_double(text.data(), text.data() + text.size());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(direct), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

// Numbers of 16 to 19 significant digits with a power of ten up to 10^27
// either way take the parser's extended-precision conversion; the rest of
// the cases, with more digits or larger powers, std::from_chars. Both must
// give std::from_chars's bits, also next to the halfway points between
// doubles, where the extended conversion gives up.
TEST(Parse, LongMantissasMatchFromChars) {
  std::mt19937_64 random(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 200000; ++i) {
    // 16 to 19 digits: the longest still fits 64 bits. A 16-digit mantissa of at most 2^53, which
    // is 9007199254740992, with a power within 22 is still converted in plain double arithmetic.
    const int digits = 16 + static_cast<int>(random() % 4);
    std::string mantissa(1, static_cast<char>('1' + random() % 9));
    for (int d = 1; d < digits; ++d) mantissa += static_cast<char>('0' + random() % 10);
    // Powers from -30 to 30 go past the 27 at which the extended conversion stops, so both sides
    // of that limit are run.
    const int power = static_cast<int>(random() % 61) - 30;
    texts.push_back(mantissa + "e" + std::to_string(power));
  }
  // The decimal texts of doubles just beside the halfway point of two
  // neighbours, cut to 19 digits.
  for (int i = 0; i < 20000; ++i) {
    // The shift leaves 53 random bits, as many as a double holds, so the conversion to double is
    // exact and the scaling changes only the exponent.
    const double d = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 120) - 60);
    // The target 2 * d + 1 is above d even when d is 0, where 2 * d alone would return d itself.
    const double up = std::nextafter(d, 2 * d + 1);
    char buffer[64];
    // The point between two neighbours needs one bit more than a double has, hence long double.
    const long double halfway = static_cast<long double>(d) + (static_cast<long double>(up) - d) / 2;
    // One digit before the point and 18 after it make 19, the most the extended conversion
    // accepts. Cutting the text there can move it slightly to either side of the halfway point,
    // where a result rounded twice could go wrong.
    const int n = std::snprintf(buffer, sizeof buffer, "%.18Le", halfway);
    texts.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  for (const std::string& text : texts) {
    double expected = 0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc()) << text;
    const Parsed r = parse_exact(text);
    ASSERT_EQ(r.result, ParseResult::success) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(r.value.as_double()), std::bit_cast<std::uint64_t>(expected))
        << text;
  }
}

TEST(Parse, MillionNumbers) {
  std::string text = "[";
  for (int i = 0; i < 1'000'000; ++i) {
    if (i) text += ',';
    text += std::to_string(i) + ".5";
  }
  text += ']';
  const Parsed r = parse_exact(text);
  ASSERT_EQ(r.result, ParseResult::success);
  const Array& a = r.value.as_array();
  ASSERT_EQ(a.size(), 1'000'000u);
  // The first and last elements show that none was lost or shifted when the array was reserved to
  // its counted size part way through.
  EXPECT_EQ(a[0].as_double(), 0.5);
  EXPECT_EQ(a[999'999].as_double(), 999'999.5);
}

// A text whose values are all strings, numbers and containers fails at
// every proper prefix with kind 19 at the prefix's end: a number cut short
// still leaves its container open. (It holds no comment: one cut after its
// '/' would be a lone slash, a syntax error.)
TEST(Parse, EveryPrefixOfAnObjectEndsInUnexpectedEnd) {
  const std::string text = R"({"a" : [1, -2.5e3, "x\u00e9\"\ud83d\ude00"], "b" : { } })";
  // The full text must parse, or a failing prefix would prove nothing about being cut short.
  ASSERT_EQ(parse_exact(text).result, ParseResult::success);
  for (std::size_t n = 0; n < text.size(); ++n) {
    const Parsed r = parse_exact(std::string_view(text).substr(0, n));
    EXPECT_EQ(r.result, ParseResult::unexpected_end) << "prefix of " << n << " bytes";
    EXPECT_EQ(r.offset, static_cast<std::ptrdiff_t>(n)) << "prefix of " << n << " bytes";
  }
}

TEST(Parse, RoundTripsSerializedValues) {
  std::string all_bytes;
  // Starts at 1; NUL bytes are covered by the two-byte string below. The bytes from 0x80 up do not
  // form valid UTF-8 in this order, so the serializer and the parser must both pass them on
  // unchanged.
  for (int c = 1; c < 256; ++c) all_bytes += static_cast<char>(c);
  const Value v(Object{
      {"numbers", arr({Value(0.0), Value(-1.0), Value(0.1), Value(1e300), Value(-4.9e-324),
                       Value(123456789.125)})},
      {"strings", arr({Value(""), Value(all_bytes), Value(std::string("\0\0", 2))})},
      {"literals", arr({Value(true), Value(false), Value(Null{})})},
      {"nested", Value(Object{{"", arr({arr({}), Value(Object{}), arr({Value(Object{{"k", Value(1.0)}})})})}})},
      {"\xC3\xA9\"key\\", Value("v")}});
  const std::string text = json::serialize(v);
  const Parsed r = parse_exact(text);
  ASSERT_EQ(r.result, ParseResult::success) << text;
  EXPECT_EQ(r.offset, static_cast<std::ptrdiff_t>(text.size()));
  EXPECT_EQ(r.value, v);
}

// Arrays of many elements are reserved once to their final size, their
// elements counted ahead in the text, whatever the elements hold.
struct LargeArrayCase {
  std::string name;
  std::string text;
  std::size_t arrays;  // arrays of at least 256 elements in the value
};
void PrintTo(const LargeArrayCase& c, std::ostream* os) { *os << c.name; }

class LargeArrayTest : public testing::TestWithParam<LargeArrayCase> {};

// Builds an array text of `n` copies of `element`: repeated("1", 3) is "[1,1,1]". The separator
// may carry white space and comments but must hold exactly one comma that counts.
std::string repeated(const std::string& element, int n, const std::string& separator = ",") {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? separator : "") + element;
  return s + "]";
}

// Walks the whole value with a list of pending nodes in place of recursion. An array of 256 or
// more elements, the count at which the parser looks ahead, must have a capacity equal to its
// size; a count too high would leave room unused, and one too low would make the array grow again.
TEST_P(LargeArrayTest, HoldsNoUnusedCapacity) {
  const LargeArrayCase& c = GetParam();
  const Parsed r = parse_exact(c.text);
  ASSERT_EQ(r.result, ParseResult::success);
  EXPECT_EQ(r.offset, static_cast<std::ptrdiff_t>(c.text.size()));
  EXPECT_EQ(json::serialize(r.value).size() > 0, true);
  std::size_t large = 0;
  std::vector<const Value*> pending{&r.value};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (const Array* a = v->get_if<Array>()) {
      if (a->size() >= 256) {
        ++large;
        EXPECT_EQ(a->capacity(), a->size());
      }
      // Small arrays are exempt from the capacity check but are still walked, as a large one may
      // lie inside them.
      for (const Value& e : *a) pending.push_back(&e);
    } else if (const Object* o = v->get_if<Object>()) {
      for (const auto& m : *o) pending.push_back(&m.second);
    }
  }
  // Without this total the test would also pass on a value in which no large array was found.
  EXPECT_EQ(large, c.arrays);
}

// The expected totals include the outer array: 300 rows of 300 elements make 301. In Rows the
// outer look-ahead also records the counts of the rows it passes over, while earlier rows are
// counted on their own. The commas and brackets inside strings, comments, objects and small inner
// arrays must not reach the outer count: an object such as {"a":1,"b":[1,2],"c":{"d":[3,4]}} is a
// single element despite its four commas.
INSTANTIATE_TEST_SUITE_P(
    Cases, LargeArrayTest,
    testing::Values(
        LargeArrayCase{"Flat", repeated("1.5", 1000), 1},
        LargeArrayCase{"JustAtTheThreshold", repeated("1", 257), 1},
        LargeArrayCase{"Rows", repeated(repeated("2", 300), 300), 301},
        LargeArrayCase{"StringsWithSeparators", repeated(R"("a,]\"[{,}\\")", 400), 1},
        LargeArrayCase{"CommentsWithSeparators",
                       repeated("1", 300, "/* ,], */ , // ,[\n\n") + "", 1},
        LargeArrayCase{"ObjectsWithCommas", repeated(R"({"a":1,"b":[1,2],"c":{"d":[3,4]}})", 300), 1},
        LargeArrayCase{"LargeArraysInObjectsInALargeArray",
                       repeated("{\"k\":" + repeated("3", 260) + ",\"j\":[1,2]}", 300), 301},
        LargeArrayCase{"WhiteSpaceEverywhere", repeated(" 4 ", 500, "\n,\t"), 1}),
    [](const auto& info) { return info.param.name; });

TEST(Parse, MalformedLargeArraysFailAsUsual) {
  // The look-ahead only sizes the reservation: these fail where they would
  // have failed anyway.
  const std::string ones = repeated("1", 300);
  // The closing bracket is dropped, so each tail below comes after 300 elements, when the
  // look-ahead has already run over it.
  const std::string open = ones.substr(0, ones.size() - 1);
  EXPECT_EQ(parse_exact(open + ",/* ,,,,,,,,").result, R::unexpected_end);
  // The look-ahead counts commas plus one and so finds one element more than there is; the surplus
  // must not hide the trailing comma.
  EXPECT_EQ(parse_exact(open + ",]").result, R::expected_string);
  EXPECT_EQ(parse_exact(open + " \"a,b").result, R::expected_array_separator);
  // The look-ahead gives up at the nesting limit and returns the count so far; the parser then
  // meets the same brackets and reports them itself.
  EXPECT_EQ(parse_exact(open + "," + std::string(1 << 16, '[')).result, R::nesting_too_deep);
  // The text ends right after a backslash, so neither the look-ahead nor the string reader may
  // step over the escaped byte that is not there.
  EXPECT_EQ(parse_exact(open + ",\"\\").result, R::unexpected_end);
  // The first bracket closes the array and the other three are left to the caller, so the parse
  // succeeds with 300 elements.
  const Parsed short_count = parse_exact(open + "]]]]");
  EXPECT_EQ(short_count.result, R::success);
  EXPECT_EQ(short_count.value.as_array().size(), 300u);
}

// The storage of the values is counted against the calling thread's input
// budget and charged to it: a budget of exactly that parses, one byte less
// gives up part way and charges nothing.
TEST(Parse, StorageIsCountedAgainstTheInputBudget) {
  using orv::util::memory::InputBudget;
  namespace storage = jsontext::value_storage;
  const std::string text =
      R"({"a":[1,2,3],"a key longer than fifteen bytes":"a text longer than fifteen bytes","o":{}})";
  std::size_t needed = 0;
  {
    // parse() takes no budget argument and asks InputBudget::available() instead, so the object
    // alive in this block is what sets the limit. This first parse only measures the storage.
    InputBudget unlimited(SIZE_MAX);
    ASSERT_EQ(jsontext::parse(text).result, R::success);
    needed = unlimited.charged();
  }
  // Two objects, three members, an array of three numbers, a string and
  // the two long texts at least.
  EXPECT_GE(needed, 2 * storage::object + 3 * storage::member + storage::array + 3 * sizeof(json::Value) +
                        storage::string + 2 * 31);
  {
    InputBudget exact(needed);
    EXPECT_EQ(jsontext::parse(text).result, R::success);
    // A parse fails only when its count passes the limit, so reaching it exactly is allowed and
    // leaves nothing.
    EXPECT_EQ(exact.left(), 0u);
  }
  // Declared outside the try block so that what was charged can still be read after the exception.
  InputBudget short_by_one(needed - 1);
  try {
    jsontext::parse(text);
    ADD_FAILURE() << "parsed";
  } catch (const jsontext::MemoryBudgetExceeded& e) {
    EXPECT_EQ(e.needed(), needed);  // the last count passes the budget
    EXPECT_GT(e.position(), text.data());
    EXPECT_LT(e.position(), text.data() + text.size());
  }
  // The exception leaves parse() before its single charge at the end, so the bytes counted up to
  // then are not taken from the budget.
  EXPECT_EQ(short_by_one.charged(), 0u);
}

// Random values with arrays of every size around the look-ahead threshold,
// strings full of separators and numbers of every length, written with
// white space and comments between the tokens, must read back as they were.
TEST(Parse, RandomValuesWithSpacingAndCommentsReadBack) {
  std::mt19937_64 random(20261222);
  // The comments hold commas, brackets and quotes that would upset the count if read as tokens.
  // The line comment brings its own newline, without which it would swallow the token after it.
  const std::vector<std::string> spacing = {"", " ", "\n\t", "/* ,]}[{\" */", "// ,]\"\n", " /**/ "};
  auto space = [&] { return spacing[random() % spacing.size()]; };
  std::string text;
  // Appends a random value of at most `depth` further levels to `text`.
  std::function<Value(int)> make = [&](int depth) -> Value {
    // At depth 0 only the three scalar kinds can be drawn, which ends the recursion. Above that 3
    // and 4 are arrays and 5 is an object, so arrays come up twice as often.
    switch (depth > 0 ? random() % 6 : random() % 3) {
      case 0: {
        const double d = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 200) - 150);
        const double v = random() % 2 ? d : static_cast<double>(random() % 1000);
        char buffer[32];
        // Without a precision std::to_chars writes the shortest text that reads back as the same
        // double, so exact equality can be asked for later. It writes no terminator; the returned
        // pointer marks the end.
        text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
        return Value(v);
      }
      case 1: {
        const std::string pieces[] = {"a", ",", "]", "}", "[", "{", "/*", "//", "\\\"", "\xC3\xA9"};
        std::string raw, escaped;
        for (int n = static_cast<int>(random() % 6); n > 0; --n) {
          const std::string& piece = pieces[random() % std::size(pieces)];
          // This piece is a backslash and a quote, so its JSON form is four characters, each of
          // the two with a backslash before it. The other pieces contain neither and are the same
          // in both strings.
          if (piece == "\\\"") {
            raw += "\\\"";
            escaped += "\\\\\\\"";
          } else {
            raw += piece;
            escaped += piece;
          }
        }
        text += "\"" + escaped + "\"";
        return Value(raw);
      }
      case 2:
        text += "true";
        return Value(true);
      case 3:
      case 4: {
        const std::size_t sizes[] = {0, 1, 255, 256, 257, 600};
        // The two outer levels hold at most two elements, which keeps the text to a workable size.
        // Sizes around 256, where the look-ahead starts, come up only at depths 2 and 1, so a
        // large array can still lie inside another.
        const std::size_t n = depth > 2 ? random() % 3 : sizes[random() % std::size(sizes)];
        Array a;
        text.append("[").append(space());
        for (std::size_t i = 0; i < n; ++i) {
          if (i) text += space() + "," + space();
          // make() appends the element's text as it builds the value, so text and expected value
          // grow in the same order.
          a.push_back(make(depth - 1));
        }
        text += space() + "]";
        return Value(std::move(a));
      }
      default: {
        Object o;
        text.append("{").append(space());
        for (int i = 0, n = static_cast<int>(random() % 4); i < n; ++i) {
          // The index makes the keys of one object distinct. A repeated key would be read as its
          // first value only.
          const std::string key = std::string("k").append(std::to_string(i));
          if (i) text += space() + "," + space();
          text += "\"" + key + "\"" + space() + ":" + space();
          o.emplace(key, make(depth - 1));
        }
        text += space() + "}";
        return Value(std::move(o));
      }
    }
  };
  for (int round = 0; round < 200; ++round) {
    // make() appends to the shared text, so what the last round wrote has to go first.
    text.clear();
    const Value expected = make(4);
    const Parsed r = parse_exact(text);
    ASSERT_EQ(r.result, ParseResult::success) << "round " << round;
    ASSERT_EQ(r.offset, static_cast<std::ptrdiff_t>(text.size())) << "round " << round;
    // Compared inside ASSERT_TRUE, so a mismatch does not print two values of many thousand
    // elements.
    ASSERT_TRUE(r.value == expected) << "round " << round;
  }
}

struct SkipCase {
  std::string name;
  std::string text;
  std::size_t plain;          // what skip_white_space returns
  std::size_t with_comments;  // what skip_white_space_and_comments returns
};
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkipTest : public testing::TestWithParam<SkipCase> {};

TEST_P(SkipTest, StopsAtFirstOtherByte) {
  const SkipCase& c = GetParam();
  auto copy = std::make_unique<char[]>(c.text.size() + 1);
  std::memcpy(copy.get(), c.text.data(), c.text.size());
  const char* b = copy.get();
  const char* e = b + c.text.size();
  EXPECT_EQ(jsontext::skip_white_space(b, e) - b, static_cast<std::ptrdiff_t>(c.plain));
  EXPECT_EQ(jsontext::skip_white_space_and_comments(b, e) - b,
            static_cast<std::ptrdiff_t>(c.with_comments));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipTest,
    testing::Values(SkipCase{"Empty", "", 0, 0}, SkipCase{"AllSixSpaces", " \t\n\v\f\rx", 6, 6},
                    SkipCase{"NonAsciiIsNotSpace", "\xA0x", 0, 0},
                    SkipCase{"BlockComment", " /* a */ x", 1, 9},
                    SkipCase{"BlockCommentWithStars", "/***/x", 0, 5},
                    SkipCase{"SlashStarSlashIsOpen", "/*/ x", 0, 5},
                    SkipCase{"LineComment", "// a\n x", 0, 6},
                    SkipCase{"CommentsInARow", "/**///\n/**/ x", 0, 12},
                    SkipCase{"UnterminatedBlock", "/* a *", 0, 6},
                    SkipCase{"UnterminatedLine", "// a", 0, 4},
                    SkipCase{"LoneSlash", " /x", 1, 1}, SkipCase{"SlashAtEnd", " /", 1, 1}),
    [](const auto& info) { return info.param.name; });

TEST(ParseResultDescription, EveryKindHasItsOwnText) {
  // The numbers have gaps, so the kinds are listed one by one; a new kind is tested only once it
  // is added here.
  const int kinds[] = {1, 2, 5, 6, 8, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  std::set<std::string> texts;
  for (int k : kinds) {
    const std::string text = json::get_parse_result_description(k);
    EXPECT_NE(text, "Unknown parse result") << k;
    texts.insert(text);
  }
  // A set keeps equal texts once, so two kinds sharing a description would make it smaller than
  // the list.
  EXPECT_EQ(texts.size(), std::size(kinds));
  // 3 falls in a gap of the list and must give the fallback text. EXPECT_STREQ compares the
  // characters and not the pointers.
  EXPECT_STREQ(json::get_parse_result_description(3), "Unknown parse result");
  EXPECT_STREQ(json::get_parse_result_description(ParseResult::nesting_too_deep),
               "Arrays and objects nested too deeply");
}

}  // namespace
