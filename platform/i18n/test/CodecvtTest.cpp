/*
 * Checks both conversion directions against literal bytes and code units, the refusal of other
 * encoding names, and the white-space test over the byte range. The decoding cases form a table
 * that feeds one parameterized test, so a new case is one more row.
 */
#include "fl/i18n/codecvt.hpp"

#include "fl/i18n/lcctype.hpp"

#include <gtest/gtest.h>

namespace {

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct Utf8Case {
  std::string name;
  std::string utf8;
  std::u16string utf16;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8ToUtf16Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Test, Converts) {
  const auto& c = GetParam();
  EXPECT_EQ(fl::i18n::codecvt_string_to_ustring("UTF-8").convert(c.utf8), c.utf16);
}

// C0 AF gives two replacements because C0 is rejected alone, while ED A0 80 is consumed whole and
// gives one. NulKept passes lengths, since a bare literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Test,
    testing::Values(Utf8Case{"Empty", "", u""}, Utf8Case{"Ascii", "ab", u"ab"},
                    Utf8Case{"TwoByte", "\xC3\xA9", u"\u00E9"},
                    Utf8Case{"ThreeByte", "\xE2\x82\xAC", u"\u20AC"},
                    Utf8Case{"FourByteBecomesPair", "\xF0\x9F\x98\x80", u"\U0001F600"},
                    Utf8Case{"LoneContinuation", "a\x80z", u"a\uFFFDz"},
                    Utf8Case{"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD"},
                    Utf8Case{"TruncatedAtEnd", "a\xE2\x82", u"a\uFFFD"},
                    Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", u"\uFFFD"},
                    Utf8Case{"NulKept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)}),
    [](const auto& info) { return info.param.name; });

TEST(Utf16ToUtf8Test, RoundTripsAndReplacesUnpairedSurrogates) {
  const fl::i18n::codecvt_ustring_to_string to8("UTF-8");
  EXPECT_EQ(to8.convert(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(to8.convert(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  // The unit after an unpaired high surrogate must survive.
  EXPECT_EQ(to8.convert(std::u16string{char16_t(0xD800), u'x'}), "\xEF\xBF\xBDx");
}

TEST(CodecvtTest, UnknownEncodingIsRefused) {
  EXPECT_THROW(fl::i18n::codecvt_string_to_ustring("latin1"), std::invalid_argument);
  EXPECT_THROW(fl::i18n::codecvt_ustring_to_string("UTF-16"), std::invalid_argument);
}

TEST(LcctypeTest, IsspaceAsciiIsExactlyTheSixBytes) {
  // Starts at -1 so that a negative argument is covered too.
  for (int c = -1; c < 256; ++c) {
    const bool expected = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    EXPECT_EQ(fl::i18n::lcctype::isspace_ascii(c), expected) << c;
  }
}

}  // namespace
