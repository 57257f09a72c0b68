#include "demo_host/CommandLine.hpp"

#include "orv/in_veltra/Version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyzor::demo {
namespace {

struct WrongCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string message;  // what stderr says after "kyzor_demo_host: "
};
void PrintTo(const WrongCase& c, std::ostream* os) { *os << c.name; }

class WrongCommandLineTest : public testing::TestWithParam<WrongCase> {};

// The whole text is compared, so a change of wording in the parser needs the same change in the
// table below.
TEST_P(WrongCommandLineTest, NamesWhatIsWrongAndExitsWith2) {
  const WrongCase& c = GetParam();
  const CommandLine result = parse_command_line(c.arguments);
  EXPECT_FALSE(result.options);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.text, "kyzor_demo_host: " + c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrongCommandLineTest,
    testing::Values(
        WrongCase{"UnknownFlag", {"--bogus"}, "unknown flag \"--bogus\"; see --help"},
        WrongCase{"Argument", {"9910"}, "unexpected argument \"9910\"; see --help"},
        WrongCase{"PortNotANumber", {"--port", "abc"}, "--port takes a port number from 0 to 65535, not \"abc\""},
        WrongCase{"PortTooLarge", {"--port=65536"}, "--port takes a port number from 0 to 65535, not \"65536\""},
        WrongCase{"PortMissing", {"--port"}, "--port needs a value (--port N); see --help"},
        WrongCase{"BoundOfZero", {"--queue-calls", "0"}, "--queue-calls takes a whole number of at least 1, not \"0\""},
        WrongCase{"NegativeBound", {"--queue-bytes", "-1"},
                  "--queue-bytes takes a whole number of at least 1, not \"-1\""},
        WrongCase{"ValueOnASwitch", {"--cors=yes"}, "--cors takes no value; see --help"},
        WrongCase{"QuietAndVerbose", {"--quiet", "--verbose"}, "--quiet and --verbose exclude each other"},
        WrongCase{"LibraryMissing", {"--library"}, "--library needs a value (--library PATH); see --help"},
        WrongCase{"LibraryThenAFlag", {"--library", "--no-console"},
                  "--library needs a value (--library PATH), not the flag \"--no-console\"; see --help"},
        WrongCase{"ComponentBeforeLibrary", {"--component", "geo", "--library", "libgeo.so"},
                  "--component names the --library before it, and none is"},
        WrongCase{"ComponentTwice", {"--library", "libgeo.so", "--component", "a", "--component", "b"},
                  "--component is given twice for --library libgeo.so"},
        WrongCase{"ComponentNotAName", {"--library", "libgeo.so", "--component", "a/b"},
                  "--component takes a name of letters, digits, '_', '-' and '.', not \"a/b\""},
        WrongCase{"LibraryFileGivesNoName", {"--library", "build/.so"},
                  "--library build/.so: its file's name gives no component name; add --component NAME"}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLineTest, HelpListsEveryFlagAndExits0) {
  // The valid --port before it does not matter: a request for help still leaves options empty.
  for (const char* flag : {"--help", "-h"}) {
    const CommandLine result = parse_command_line({"--port", "1", flag});
    EXPECT_FALSE(result.options);
    EXPECT_EQ(result.exit_status, 0);
    for (const char* name : {"--port N", "--cors", "--verbose", "--quiet", "--console", "--no-console",
                             "--queue-calls N", "--queue-bytes N", "--library PATH", "--component NAME", "--version",
                             "--help"}) {
      // The name has to open an indented line and end at a space, so the line of --no-console
      // cannot pass for --console.
      EXPECT_NE(result.text.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    }
  }
}

TEST(CommandLineTest, VersionNamesTheLibrarysVersionAndBuildDate) {
  const CommandLine result = parse_command_line({"--version"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.text, std::string("kyzor_demo_host with libkyzor_in_veltra ") + libkyzor_in_veltra_version +
                             ", built " + libkyzor_in_veltra_build_date + "\n");
}

TEST(CommandLineTest, FlagsAndDefaults) {
  const CommandLine plain = parse_command_line({});
  // Fatal, because the lines below dereference options.
  ASSERT_TRUE(plain.options);
  EXPECT_EQ(plain.options->port, 9910u);
  EXPECT_EQ(plain.options->detail, Detail::lines);
  EXPECT_EQ(plain.options->console, ConsoleMode::automatic);
  // Port 0 is accepted, while the queue bounds start at 1.
  const CommandLine set = parse_command_line(
      {"--port=0", "--cors", "--verbose", "--console", "--queue-calls", "3", "--queue-bytes", "4096"});
  ASSERT_TRUE(set.options) << set.text;
  EXPECT_EQ(set.options->port, 0u);
  EXPECT_TRUE(set.options->cors);
  EXPECT_EQ(set.options->detail, Detail::verbose);
  EXPECT_EQ(set.options->console, ConsoleMode::on);
  EXPECT_EQ(set.options->limits.calls, 3u);
  EXPECT_EQ(set.options->limits.body_bytes, 4096u);
  EXPECT_TRUE(set.options->libraries.empty());

  // Each --component names the --library before it.
  const CommandLine libraries =
      parse_command_line({"--library", "a/libgeo.so", "--library=b/libgeo.so", "--component", "geo2", "--library",
                          "c.so"});
  ASSERT_TRUE(libraries.options) << libraries.text;
  const auto& named = libraries.options->libraries;
  // Two libraries with the same file name stay two entries, in the order given.
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].path, "a/libgeo.so");
  // A library without --component leaves the field unset; the parser does not fill in a name here.
  EXPECT_FALSE(named[0].component);
  EXPECT_EQ(named[1].path, "b/libgeo.so");
  EXPECT_EQ(named[1].component, "geo2");
  EXPECT_EQ(named[2].path, "c.so");
  EXPECT_FALSE(named[2].component);
}

}  // namespace
}  // namespace kyzor::demo
