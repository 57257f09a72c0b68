#include "veltra/host/HostRuntime.hpp"

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "HostTestSupport.hpp"

namespace {

using cmddistributor::RuntimeException;
using cmddistributor::StackFrame;
using host_test::call_settings;
using host_test::scalar;
using host_test::scalar_of;
using veltra::host::HostCall;
using veltra::host::host_error;
using veltra::host::HostRuntime;

// A host error raised by `run`, or a failure when it returns.
RuntimeException host_error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const RuntimeException& e) {
    return e;
  }
  ADD_FAILURE() << "no host error";
  return RuntimeException(vtutil::cmddistributor::in_execution_running, "");
}

// A runtime with a few functions; each remembers what it saw.
class RuntimeTest : public testing::Test {
 protected:
  void SetUp() override {
    runtime_.register_function("echo", "echo.vt", 3, [this](HostCall& call) {
      seen_nargout_ = call.nargout();
      seen_directory_ = call.current_directory();
      seen_path_ = call.search_path();
      HostCall::Outputs out;
      for (const hyArray* in : call.inputs()) out.push_back(host_test::owned(hyDuplicateArray(in)));
      return out;
    });
    runtime_.register_function("inner", "inner.vt", 11, [](HostCall&) -> HostCall::Outputs {
      host_error("test:inner", "Inner failed.");
    });
    runtime_.register_function("outer", "outer.vt", 22, [](HostCall& call) {
      return call.invoke("inner", 1, {});
    });
  }

  // zorExecuteInVeltra with `settings` and `inputs`; its one output.
  matrix::array_ptr execute(matrix::array_ptr settings, std::vector<matrix::array_ptr> inputs = {}) {
    std::vector<const hyArray*> arguments{settings.get()};
    for (const auto& in : inputs) arguments.push_back(in.get());
    auto outputs = runtime_.call("zorExecuteInVeltra", 1, arguments);
    EXPECT_EQ(outputs.size(), 1u);
    return std::move(outputs.at(0));
  }

  HostRuntime runtime_;
  std::size_t seen_nargout_ = 0;
  std::string seen_directory_;
  std::vector<std::string> seen_path_;
};

TEST_F(RuntimeTest, ReturnsTheRequestedOutputsAsOneRowCell) {
  std::vector<matrix::array_ptr> inputs;
  inputs.push_back(scalar(1));
  inputs.push_back(host_test::text("two"));
  inputs.push_back(scalar(3));
  const auto cell = execute(call_settings("echo", 2), std::move(inputs));
  EXPECT_EQ(seen_nargout_, 2u);
  ASSERT_EQ(hyGetClassID(cell.get()), hyCELL_CLASS);
  ASSERT_EQ(hyGetNumberOfDimensions(cell.get()), 2u);
  EXPECT_EQ(hyGetM(cell.get()), 1u);
  ASSERT_EQ(hyGetN(cell.get()), 2u) << "outputs beyond those asked for are dropped";
  EXPECT_EQ(scalar_of(hyGetCell(cell.get(), 0)), 1);
  EXPECT_EQ(host_test::text_of(hyGetCell(cell.get(), 1)), "two");

  const auto none = execute(call_settings("echo", 0), {});
  EXPECT_EQ(seen_nargout_, 0u);
  EXPECT_EQ(hyGetN(none.get()), 0u);
}

TEST_F(RuntimeTest, HostFunctionsWorkOnTypedViews) {
  runtime_.register_function("add", __FILE__, __LINE__, [](HostCall& call) {
    matrix::typed_array<const double> a(call.input(0)), b(call.input(1));
    if (a.size() != b.size()) host_error("demo:add:size", "Sizes differ.");
    matrix::array_ptr sum = matrix::from_veltra(hyCreateDoubleMatrix(a.rows(), a.cols(), hyREAL));
    if (!sum) throw std::bad_alloc();
    matrix::typed_array<double> s(sum.get());
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = a[i] + b[i];
    HostCall::Outputs outputs;
    outputs.push_back(std::move(sum));
    return outputs;
  });
  auto a = host_test::owned(hyCreateDoubleMatrix(1, 3, hyREAL));
  auto b = host_test::owned(hyCreateDoubleMatrix(1, 3, hyREAL));
  for (int i = 0; i < 3; ++i) {
    matrix::typed_array<double>(a.get())[i] = i;
    matrix::typed_array<double>(b.get())[i] = 10 * i;
  }
  std::vector<matrix::array_ptr> inputs;
  inputs.push_back(std::move(a));
  inputs.push_back(std::move(b));
  const auto cell = execute(call_settings("add", 1), std::move(inputs));
  matrix::typed_array<const double> sum(hyGetCell(cell.get(), 0));
  EXPECT_EQ(std::vector<double>(sum.begin(), sum.end()), (std::vector<double>{0, 11, 22}));

  std::vector<matrix::array_ptr> unequal;
  unequal.push_back(scalar(1));
  unequal.push_back(host_test::owned(hyCreateDoubleMatrix(1, 2, hyREAL)));
  const auto e = host_error_of([&] { execute(call_settings("add", 1), std::move(unequal)); });
  EXPECT_EQ(e.identifier(), std::string("demo:add:size"));
  ASSERT_EQ(e.stack().size(), 1u);
  EXPECT_EQ(e.stack()[0].name, "add");
  EXPECT_EQ(e.stack()[0].file, __FILE__);
}

TEST_F(RuntimeTest, UnsetOutputsStayUnsetAndTooFewOutputsAreAHostError) {
  runtime_.register_function("gappy", "gappy.vt", 5, [](HostCall&) {
    HostCall::Outputs out(2);
    out[1] = scalar(9);
    return out;
  });
  const auto cell = execute(call_settings("gappy", 2));
  EXPECT_EQ(hyGetCell(cell.get(), 0), nullptr);
  EXPECT_EQ(scalar_of(hyGetCell(cell.get(), 1)), 9);

  const auto e = host_error_of([&] { execute(call_settings("gappy", 3)); });
  EXPECT_EQ(e.message(), "Too many output arguments.");
  EXPECT_EQ(e.identifier(), std::string("VELTRA:TooManyOutputs"));
  EXPECT_EQ(e.stack(), (std::vector<StackFrame>{{"gappy.vt", "gappy", 5}}));
}

TEST_F(RuntimeTest, UnknownFunctionIsAHostErrorWithIdentifier) {
  const auto e = host_error_of([&] { execute(call_settings("nowhere", 1)); });
  EXPECT_EQ(e.getExecutionStatus(), vtutil::cmddistributor::in_execution_running);
  EXPECT_EQ(e.message(), "Undefined function 'nowhere'.");
  EXPECT_EQ(e.identifier(), std::string("VELTRA:UndefinedFunction"));
  EXPECT_TRUE(e.stack().empty()) << "the built-in adds no frame";
}

TEST_F(RuntimeTest, HostErrorStackGrowsOneFrameForEachFunctionInnermostFirst) {
  const auto e = host_error_of([&] { execute(call_settings("outer", 1)); });
  EXPECT_EQ(e.message(), "Inner failed.");
  EXPECT_EQ(e.identifier(), std::string("test:inner"));
  EXPECT_EQ(e.stack(), (std::vector<StackFrame>{{"inner.vt", "inner", 11}, {"outer.vt", "outer", 22}}));
}

struct CppFailureCase {
  std::string name;
  std::function<void()> raise;
  std::string message;
  std::string identifier;
  friend void PrintTo(const CppFailureCase& c, std::ostream* os) { *os << c.name; }
};
class CppFailureTest : public RuntimeTest, public testing::WithParamInterface<CppFailureCase> {};

TEST_P(CppFailureTest, BecomesAHostErrorWithTheFunctionsFrame) {
  const auto& c = GetParam();
  runtime_.register_function("cpp", "cpp.vt", 8, [&](HostCall&) -> HostCall::Outputs {
    c.raise();
    return {};
  });
  const auto e = host_error_of([&] { execute(call_settings("cpp", 1)); });
  EXPECT_EQ(e.getExecutionStatus(), vtutil::cmddistributor::in_execution_running);
  EXPECT_EQ(e.message(), c.message);
  EXPECT_EQ(e.identifier(), c.identifier);
  EXPECT_EQ(e.stack(), (std::vector<StackFrame>{{"cpp.vt", "cpp", 8}}));
  EXPECT_EQ(hyGetN(execute(call_settings("echo", 1), [] {
              std::vector<matrix::array_ptr> v;
              v.push_back(scalar(1));
              return v;
            }()).get()),
            1u)
      << "the runtime serves the next call";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CppFailureTest,
    testing::Values(
        CppFailureCase{"BadAlloc", [] { throw std::bad_alloc(); }, "Out of memory.", "VELTRA:nomem"},
        CppFailureCase{"RuntimeError", [] { throw std::runtime_error("disk on fire"); },
                       "The host function 'cpp' failed with a C++ exception: disk on fire",
                       "VELTRA:CppException"},
        CppFailureCase{"TypedViewRefusal",
                       [] {
                         auto s = host_test::text("x");
                         matrix::typed_array<const double> v(s.get());
                       },
                       "The host function 'cpp' failed with a C++ exception: Unsupported array "
                       "class: char where double was expected",
                       "VELTRA:CppException"},
        CppFailureCase{"NotAStdException", [] { throw 17; },
                       "The host function 'cpp' failed with a C++ exception of unknown type.",
                       "VELTRA:CppException"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RuntimeTest, WrongClassInputIsNamedInTheHostError) {
  runtime_.register_function("second_double", "second_double.vt", 3, [](HostCall& call) {
    const matrix::typed_array<const double> first(call.input(0));
    const matrix::typed_array<const double> second(call.input(1));
    return HostCall::Outputs(1);
  });
  auto one = scalar(1);
  auto text = host_test::text("x");
  const hyArray* inputs[] = {one.get(), text.get()};
  const auto e = host_error_of([&] { runtime_.call("second_double", 1, inputs); });
  EXPECT_EQ(e.message(),
            "The host function 'second_double' failed with a C++ exception: input 2: Unsupported array "
            "class: char where double was expected");

  // An array the function made itself is not an input: nothing is named.
  runtime_.register_function("own_array", "own_array.vt", 4, [](HostCall&) -> HostCall::Outputs {
    auto own = host_test::text("y");
    const matrix::typed_array<const double> view(own.get());
    return {};
  });
  EXPECT_EQ(host_error_of([&] { runtime_.call("own_array", 1, inputs); }).message(),
            "The host function 'own_array' failed with a C++ exception: Unsupported array class: char "
            "where double was expected");
}

TEST_F(RuntimeTest, RunawayRecursionIsAHostError) {
  runtime_.register_function("forever", "forever.vt", 1,
                             [](HostCall& call) { return call.invoke("forever", 1, {}); });
  const auto e = host_error_of([&] { runtime_.call("forever", 1, {}); });
  EXPECT_EQ(e.identifier(), std::string("VELTRA:recursionLimit"));
  EXPECT_EQ(e.stack().size(), HostRuntime::max_recursion_depth);
}

TEST_F(RuntimeTest, MissingInputIsAHostError) {
  runtime_.register_function("needs_one", "needs_one.vt", 2, [](HostCall& call) {
    (void)call.input(0);
    return HostCall::Outputs(1);
  });
  const auto e = host_error_of([&] { runtime_.call("needs_one", 1, {}); });
  EXPECT_EQ(e.message(), "Not enough input arguments.");
  EXPECT_EQ(e.identifier(), std::string("VELTRA:minrhs"));
}

class ScopedTempDirectory {
 public:
  ScopedTempDirectory() {
    path_ = std::filesystem::temp_directory_path() /
            ("kyzor_host_test_" + std::to_string(::getpid()) + "_" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~ScopedTempDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST_F(RuntimeTest, WorkingDirectoryIsChangedForTheCallAndRestored) {
  const auto before = std::filesystem::current_path();
  ScopedTempDirectory dir;
  execute(call_settings("echo", 0, dir.string().c_str()));
  EXPECT_EQ(seen_directory_, dir.string());
  EXPECT_EQ(std::filesystem::current_path(), before);

  host_error_of([&] { execute(call_settings("outer", 1, dir.string().c_str())); });
  EXPECT_EQ(std::filesystem::current_path(), before) << "restored after a host error too";

  execute(call_settings("echo", 0));
  EXPECT_EQ(seen_directory_, before.string()) << "a 0x0 double leaves it alone";

  const auto e = host_error_of(
      [&] { execute(call_settings("echo", 0, (dir.string() + "/missing").c_str())); });
  EXPECT_EQ(e.identifier(), std::string("VELTRA:cd:NonExistentFolder"));
  EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST_F(RuntimeTest, SearchPathIsSetForTheCallAndRestored) {
  runtime_.set_search_path({"/base"});
  execute(call_settings("echo", 0, nullptr, host_test::cell_of_texts({"/a", "/b", ""})));
  EXPECT_EQ(seen_path_, (std::vector<std::string>{"/a", "/b", ""}));
  EXPECT_EQ(runtime_.search_path(), std::vector<std::string>{"/base"});

  host_error_of([&] { execute(call_settings("outer", 1, nullptr, host_test::cell_of_texts({"/x"}))); });
  EXPECT_EQ(runtime_.search_path(), std::vector<std::string>{"/base"});

  execute(call_settings("echo", 0));
  EXPECT_EQ(seen_path_, std::vector<std::string>{"/base"}) << "a 0x0 double leaves it alone";
  execute(call_settings("echo", 0, nullptr, hyCreateCellMatrix(1, 0)));
  EXPECT_TRUE(seen_path_.empty()) << "a 1x0 cell is an empty path";
}

// A settings argument that zorExecuteInVeltra refuses.
struct SettingsCase {
  std::string name;
  std::function<matrix::array_ptr()> make;  // null: no argument at all
  std::string reason;                       // "" for the missing argument
  friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
};
class SettingsTest : public RuntimeTest, public testing::WithParamInterface<SettingsCase> {};

matrix::array_ptr with_field(std::size_t field, hyArray* value) {
  auto s = call_settings("echo", 1);
  hySetFieldByNumber(s.get(), 0, field, value);
  return s;
}
matrix::array_ptr struct_of(std::vector<const char*> names) {
  auto s = host_test::owned(hyCreateStructMatrix(1, 1, names.size(), names.data()));
  for (std::size_t k = 0; k < names.size(); ++k) hySetFieldByNumber(s.get(), 0, k, hyCreateDoubleMatrix(0, 0, hyREAL));
  return s;
}

TEST_P(SettingsTest, IsRefusedBeforeAnythingRuns) {
  const auto& c = GetParam();
  seen_nargout_ = 99;
  const auto before = runtime_.search_path();
  const auto e = host_error_of([&] {
    if (!c.make) {
      runtime_.call("zorExecuteInVeltra", 1, {});
    } else {
      auto s = c.make();
      const hyArray* argument = s.get();
      runtime_.call("zorExecuteInVeltra", 1, {&argument, 1});
    }
  });
  if (c.reason.empty()) {
    EXPECT_EQ(e.message(), "Not enough input arguments.");
  } else {
    EXPECT_EQ(e.message(), "Invalid call settings for zorExecuteInVeltra: " + c.reason + ".");
    EXPECT_EQ(e.identifier(), std::string("VELTRA:zorExecuteInVeltra:InvalidSettings"));
  }
  EXPECT_TRUE(e.stack().empty());
  EXPECT_EQ(seen_nargout_, 99u) << "the function did not run";
}

const std::string not_struct = "the first argument must be a 1x1 struct";
const std::string bad_fields =
    "the struct must have exactly the fields functionName, numberOfOutputs, workingDirectory and "
    "veltraPath, in that order";
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsTest,
    testing::Values(
        SettingsCase{"NoArgument", nullptr, ""},
        SettingsCase{"NotAStruct", [] { return scalar(1); }, not_struct},
        SettingsCase{"StructOneByTwo",
                     [] {
                       const char* names[] = {"functionName", "numberOfOutputs", "workingDirectory",
                                              "veltraPath"};
                       return host_test::owned(hyCreateStructMatrix(1, 2, 4, names));
                     },
                     not_struct},
        SettingsCase{"FieldsInAnotherOrder",
                     [] { return struct_of({"numberOfOutputs", "functionName", "workingDirectory", "veltraPath"}); },
                     bad_fields},
        SettingsCase{"FieldMissing",
                     [] { return struct_of({"functionName", "numberOfOutputs", "workingDirectory"}); },
                     bad_fields},
        SettingsCase{"FieldExtra",
                     [] {
                       return struct_of({"functionName", "numberOfOutputs", "workingDirectory",
                                         "veltraPath", "more"});
                     },
                     bad_fields},
        SettingsCase{"FunctionNameNumeric", [] { return with_field(0, hyCreateDoubleScalar(1)); },
                     "functionName must be a nonempty 1xN char array"},
        SettingsCase{"FunctionNameEmpty", [] { return with_field(0, hyCreateString("")); },
                     "functionName must be a nonempty 1xN char array"},
        SettingsCase{"FunctionNameUnset", [] { return with_field(0, nullptr); },
                     "functionName must be a nonempty 1xN char array"},
        SettingsCase{"OutputsText", [] { return with_field(1, hyCreateString("1")); },
                     "numberOfOutputs must be a 1x1 double"},
        SettingsCase{"OutputsOneByTwo", [] { return with_field(1, hyCreateDoubleMatrix(1, 2, hyREAL)); },
                     "numberOfOutputs must be a 1x1 double"},
        SettingsCase{"OutputsNegative", [] { return with_field(1, hyCreateDoubleScalar(-1)); },
                     "numberOfOutputs must hold a nonnegative integer"},
        SettingsCase{"OutputsFraction", [] { return with_field(1, hyCreateDoubleScalar(1.5)); },
                     "numberOfOutputs must hold a nonnegative integer"},
        SettingsCase{"OutputsNaN", [] { return with_field(1, hyCreateDoubleScalar(std::nan(""))); },
                     "numberOfOutputs must hold a nonnegative integer"},
        SettingsCase{"DirectoryNumeric", [] { return with_field(2, hyCreateDoubleScalar(0)); },
                     "workingDirectory must be a nonempty 1xN char array or a 0x0 double"},
        SettingsCase{"DirectoryEmptyText", [] { return with_field(2, hyCreateString("")); },
                     "workingDirectory must be a nonempty 1xN char array or a 0x0 double"},
        SettingsCase{"PathText", [] { return with_field(3, hyCreateString("/a")); },
                     "veltraPath must be a 1xN cell array or a 0x0 double"},
        SettingsCase{"PathEntryNumeric",
                     [] {
                       hyArray* cell = hyCreateCellMatrix(1, 2);
                       hySetCell(cell, 0, hyCreateString("/a"));
                       hySetCell(cell, 1, hyCreateDoubleScalar(2));
                       return with_field(3, cell);
                     },
                     "every veltraPath entry must be a 1xN char array"}),
    [](const auto& info) { return info.param.name; });

TEST(HostRuntimeRegistrationTest, RefusesBadRegistrationsAndReplacesByName) {
  HostRuntime runtime;
  const auto one = [](HostCall&) {
    HostCall::Outputs out;
    out.push_back(scalar(1));
    return out;
  };
  EXPECT_THROW(runtime.register_function("", "f.vt", 1, one), std::invalid_argument);
  EXPECT_THROW(runtime.register_function("f", "f.vt", 1, nullptr), std::invalid_argument);
  EXPECT_THROW(runtime.register_function("zorExecuteInVeltra", "f.vt", 1, one), std::invalid_argument);
  EXPECT_FALSE(runtime.remove_function("zorExecuteInVeltra"));
  EXPECT_TRUE(runtime.has_function("zorExecuteInVeltra"));

  runtime.register_function("f", "f.vt", 1, one);
  runtime.register_function("f", "f2.vt", 2, [](HostCall&) {
    HostCall::Outputs out;
    out.push_back(scalar(2));
    return out;
  });
  EXPECT_EQ(scalar_of(runtime.call("f", 1, {}).at(0).get()), 2);
  EXPECT_TRUE(runtime.remove_function("f"));
  EXPECT_FALSE(runtime.remove_function("f"));
  EXPECT_FALSE(runtime.has_function("f"));
}

}  // namespace
