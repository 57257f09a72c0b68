#include "demo_host/PrintableText.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kyzor::demo {
namespace {

struct PrintableCase {
  std::string name;
  std::string text;
  Newlines newlines;
  std::string printed;
};
void PrintTo(const PrintableCase& c, std::ostream* os) { *os << c.name; }
class PrintableTextTest : public testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableTextTest, EscapesWhatATerminalActsOn) {
  const PrintableCase& c = GetParam();
  EXPECT_EQ(printable(c.text, c.newlines), c.printed);
}

constexpr Newlines kEscaped = Newlines::escaped;
constexpr Newlines kKept = Newlines::kept;

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableTextTest,
    testing::Values(
        PrintableCase{"PlainText", "demo/echo 200 \"x\" \\ ok", kEscaped, "demo/echo 200 \"x\" \\ ok"},
        PrintableCase{"Empty", "", kEscaped, ""},
        PrintableCase{"TitleSequence", "\x1b]0;owned\x07", kEscaped, "\\x1B]0;owned\\x07"},
        PrintableCase{"CursorAndErase", "\x1b[2J\x1b[H", kEscaped, "\\x1B[2J\\x1B[H"},
        PrintableCase{"CarriageReturnTabBackspaceNul", std::string("a\rb\tc\bd\0e", 9), kEscaped,
                      "a\\x0Db\\x09c\\x08d\\x00e"},
        PrintableCase{"Delete", "a\x7f", kEscaped, "a\\x7F"},
        PrintableCase{"NewlineOfAField", "a\nb", kEscaped, "a\\x0Ab"},
        PrintableCase{"NewlinesThatEndLines", "one\n\x1b[1mtwo\n", kKept, "one\n\\x1B[1mtwo\n"},
        PrintableCase{"C1Controls", "\xc2\x9b" "2J \xc2\x85 \xc2\x80", kEscaped, "\\u009B2J \\u0085 \\u0080"},
        PrintableCase{"OtherScriptsStay", "\xc2\xa0 \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", kEscaped,
                      "\xc2\xa0 \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
        PrintableCase{"StrayContinuationByte", "a\x9b" "b", kEscaped, "a\\x9Bb"},
        PrintableCase{"LoneLeadByte", "\xc3", kEscaped, "\\xC3"},
        PrintableCase{"CutShort", "\xe2\x82", kEscaped, "\\xE2\\x82"},
        PrintableCase{"OverlongEscape", "\xc0\x9b", kEscaped, "\\xC0\\x9B"},
        PrintableCase{"OverlongThreeBytes", "\xe0\x80\x9b", kEscaped, "\\xE0\\x80\\x9B"},
        PrintableCase{"Surrogate", "\xed\xa0\x80", kEscaped, "\\xED\\xA0\\x80"},
        PrintableCase{"PastTheLastCodePoint", "\xf4\x90\x80\x80", kEscaped, "\\xF4\\x90\\x80\\x80"},
        PrintableCase{"InvalidThenValid", "\xff\xc3\xa9", kEscaped, "\\xFF\xc3\xa9"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kyzor::demo
