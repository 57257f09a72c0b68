/*
 * Tests how a library of host functions is loaded from a copy, called through a HostRuntime and
 * released. Registered functions share ownership of their LibraryVersion, so a library stays
 * loaded until the last of them is replaced or removed and the test drops its own pointer. The
 * tests follow this through the process's memory maps and the files in a temporary directory.
 * Others cover exceptions thrown by a library, libraries that are refused, and the rules for
 * names.
 */
#include "demo_host/LibraryVersion.hpp"

#include "cmddistributor/RuntimeException.hpp"
#include "matrix/typed_array.hpp"
#include "veltra/host/HostRuntime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace kyzor::demo {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory for its copies and removes it afterwards. TearDown runs after
// the test's local runtimes and versions are destroyed.
class LibraryVersionTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kyzor-library-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path copy(const std::string& name) const { return directory_ / name; }

  // Whether the process maps the file `path`.
  static bool mapped(const fs::path& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      // The path comes last on a line of maps, so only the line's tail is compared. The size check
      // keeps the subtraction from wrapping around.
      if (line.size() >= path.string().size() &&
          line.compare(line.size() - path.string().size(), std::string::npos, path.string()) == 0) {
        return true;
      }
    }
    return false;
  }

  // Registers `version`'s functions in `runtime`, as the demo host does.
  static void register_all(veltra::host::HostRuntime& runtime, const std::shared_ptr<const LibraryVersion>& version) {
    // Each lambda holds version beside the function, because the function's code lives in the
    // loaded library and has to stay mapped while the runtime can call it.
    for (const auto& f : version->functions()) {
      runtime.register_function(f.name, f.file, f.line,
                                [version, call = f.function](veltra::host::HostCall& c) { return call(c); });
    }
  }

  // Calls "twice" with a 1x1 double and one wanted output, and returns the first element of the
  // result. input keeps ownership, as the call only gets a raw pointer.
  static double twice_of(veltra::host::HostRuntime& runtime, double x) {
    matrix::array_ptr input = matrix::from_veltra(hyCreateDoubleScalar(x));
    const hyArray* inputs[] = {input.get()};
    const auto outputs = runtime.call("twice", 1, inputs);
    return matrix::typed_array<const double>(outputs.at(0).get())[0];
  }

  fs::path directory_;
};

TEST_F(LibraryVersionTest, LoadsTheFunctionsOfAPrivateCopyAndClosesItOnceNothingHoldsIt) {
  auto version = LibraryVersion::load(KYZOR_TEST_LIBRARY, copy("good.1.so"));
  // The names come in the order in which good.cpp lists them.
  EXPECT_EQ(version->names(), (std::vector<std::string>{"twice", "boom"}));
  EXPECT_TRUE(mapped(copy("good.1.so")));
  EXPECT_NE(version->functions()[0].file.find("good.cpp"), std::string::npos);

  veltra::host::HostRuntime runtime;
  register_all(runtime, version);
  EXPECT_EQ(twice_of(runtime, 21), 42);

  // A second version from a copy of its own is a library of its own: once
  // the runtime's functions are the second's, the first is closed.
  auto second = LibraryVersion::load(KYZOR_TEST_LIBRARY, copy("good.2.so"));
  // The same names again replace the first version's lambdas, so the test's own pointer is then
  // its last holder.
  register_all(runtime, second);
  version.reset();
  EXPECT_FALSE(mapped(copy("good.1.so")));
  EXPECT_FALSE(fs::exists(copy("good.1.so")));
  EXPECT_EQ(twice_of(runtime, 4), 8);

  // The runtime's functions hold the second.
  second.reset();
  EXPECT_TRUE(mapped(copy("good.2.so")));
  EXPECT_EQ(twice_of(runtime, 5), 10);
  // Both functions hold the second version, so both have to go before it is closed.
  runtime.remove_function("twice");
  runtime.remove_function("boom");
  EXPECT_FALSE(mapped(copy("good.2.so")));
}

// The thrown type is local to good.cpp but derives from std::runtime_error, so the error can still
// carry its text. The single stack frame names the function and its source file.
TEST_F(LibraryVersionTest, AnExceptionOfTheLibrarysOwnTypeIsAHostErrorWithItsFrame) {
  auto version = LibraryVersion::load(KYZOR_TEST_LIBRARY, copy("good.1.so"));
  veltra::host::HostRuntime runtime;
  register_all(runtime, version);
  try {
    runtime.call("boom", 0, {});
    FAIL() << "no host error";
  } catch (const cmddistributor::RuntimeException& e) {
    // The identifier is optional; value_or turns a missing one into a failed comparison instead of
    // an exception.
    EXPECT_EQ(e.identifier().value_or(""), "VELTRA:CppException");
    EXPECT_EQ(e.message(), "The host function 'boom' failed with a C++ exception: boom from the library");
    ASSERT_EQ(e.stack().size(), 1u);
    EXPECT_EQ(e.stack()[0].name, "boom");
    EXPECT_NE(e.stack()[0].file.find("good.cpp"), std::string::npos);
  }
}

struct RefusedCase {
  std::string name;
  std::string library;  // a file to load; empty: a text file the test writes
  std::string reason;   // a part of the message

  // GoogleTest finds this by argument lookup and prints the case's name instead of the struct's
  // bytes.
  friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

// Takes only the parameter interface, since TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class RefusedLibraryTest : public LibraryVersionTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedLibraryTest, SaysWhyAndLeavesNoCopy) {
  const RefusedCase& c = GetParam();
  fs::path library = c.library;
  if (library.empty()) {
    library = directory_ / "libtext.so";
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before load reads it.
    std::ofstream(library) << "This text was written where a build writes its library, which it is not.\n";
  }
  try {
    LibraryVersion::load(library, copy("refused.1.so"));
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    // The message has to give the reason in one line and name the library the caller asked for,
    // not the copy, whose path means nothing to a user.
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(message.find("refused.1.so"), std::string::npos) << "names the copy: " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  EXPECT_FALSE(fs::exists(copy("refused.1.so")));
}

// The cases from NoEntryPoint on load libraries built for these tests. WrongVersion expects 2
// against 1 because its table holds the header's version plus one, so both numbers change when
// that version is raised.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLibraryTest,
    testing::Values(
        RefusedCase{"Missing", "/nonexistent/libmissing.so", "/nonexistent/libmissing.so: No such file or directory"},
        RefusedCase{"NotALibrary", "", "libtext.so: invalid ELF header"},
        RefusedCase{"NoEntryPoint", KYZOR_TEST_LIBRARY_no_entry,
                    "has no entry point kyzor_function_library (a library of host functions defines it with "
                    "KYZOR_FUNCTION_LIBRARY)"},
        RefusedCase{"WrongVersion", KYZOR_TEST_LIBRARY_wrong_version,
                    "was built against version 2 of kyzor/FunctionLibrary.hpp; this host takes version 1"},
        RefusedCase{"NullTable", KYZOR_TEST_LIBRARY_null_table, "returned no table"},
        RefusedCase{"BadName", KYZOR_TEST_LIBRARY_bad_name, "\"no thing\" is not a function name clients can call"},
        RefusedCase{"NullFunction", KYZOR_TEST_LIBRARY_null_function, "the function nothing is null"},
        RefusedCase{"Duplicate", KYZOR_TEST_LIBRARY_duplicate, "lists the function nothing twice"}),
    [](const auto& info) { return info.param.name; });

TEST(LibraryNamesTest, ComponentNamesComeFromTheFileName) {
  // The "lib" prefix goes, and so does ".so" with what follows it: "/x/libgeo.so.1.2" gives "geo".
  // "lib.so" keeps "lib", since nothing would be left otherwise, and other dots stay, as in
  // "my-lib.v2".
  const std::pair<const char*, const char*> cases[] = {
      {"build/libgeometry.so", "geometry"}, {"geometry.so", "geometry"}, {"/x/libgeo.so.1.2", "geo"},
      {"libgeo", "geo"},                    {"lib.so", "lib"},           {"my-lib.v2.so", "my-lib.v2"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(component_name_for(path), name) << path;
  for (const char* good : {"geo", "my-lib.v2", "a_1"}) EXPECT_TRUE(is_component_name(good)) << good;
  for (const char* bad : {"", ".hidden", "a/b", "a b"}) EXPECT_FALSE(is_component_name(bad)) << bad;
  // Function names are stricter than component names: '-' and '.' are refused, and so is a leading
  // digit or underscore.
  for (const char* good : {"twice", "a_1", "Z"}) EXPECT_TRUE(is_function_name(good)) << good;
  for (const char* bad : {"", "_x", "1x", "a-b", "a.b"}) EXPECT_FALSE(is_function_name(bad)) << bad;
}

}  // namespace
}  // namespace kyzor::demo
