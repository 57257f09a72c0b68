// Host functions that misbehave: they throw C++ exceptions of their own
// (std::bad_alloc, std::runtime_error, a type that is not a
// std::exception), return nulls, return fewer or more outputs than asked,
// or take long. Each call is answered (a host error or a normal answer, in
// the request's format) and the host thread then serves the next call at
// once.
#include "ReliabilityHarness.hpp"

#include "orv.in_veltra.VELTRAParams.pb.h"
#include "orv.in_veltra.VELTRAResult.pb.h"

#include "cmddistributor/CmdDistributor.hpp"
#include "hyarray/hyArray.hpp"
#include "json/serialize.hpp"
#include "jsontext/TextParser.hpp"
#include "matrix/from_veltra.hpp"
#include "veltra/host/HostRuntime.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

namespace kyzor::reliability {
namespace {

using veltra::host::HostCall;

// Throws when the array can't be created, so a null reaches a caller of this helper only as an
// exception; the one function meant to return nulls, returns_nulls, doesn't use it.
matrix::array_ptr scalar(double value) {
  hyArray* a = hyCreateDoubleScalar(value);
  if (a == nullptr) throw std::bad_alloc();
  return matrix::from_veltra(a);
}

// Each output holds its 1-based position, so a test can tell which ones came through: scalars(3)
// gives 1, 2, 3, and a count of 0 gives no outputs.
HostCall::Outputs scalars(std::size_t count) {
  HostCall::Outputs outputs;
  for (std::size_t i = 0; i < count; ++i) outputs.push_back(scalar(static_cast<double>(i + 1)));
  return outputs;
}

// With no std::exception base, it slips past a catch of std::exception and is stopped only by a
// handler for this type or by catch (...).
struct NotAStandardException {};

// The names registered here have to match the list passed to add_component in SetUpTestSuite and
// the function names in the test cases.
void register_fault_functions() {
  auto& runtime = cmddistributor::CmdDistributor::instance().runtime();
  runtime.register_function("throws_bad_alloc", "faults.vt", 1,
                            [](HostCall&) -> HostCall::Outputs { throw std::bad_alloc(); });
  runtime.register_function("throws_runtime_error", "faults.vt", 2,
                            [](HostCall&) -> HostCall::Outputs { throw std::runtime_error("disk on fire"); });
  runtime.register_function("throws_not_std", "faults.vt", 3,
                            [](HostCall&) -> HostCall::Outputs { throw NotAStandardException{}; });
  // Builds nargout default-constructed entries, so the count is right but no entry holds an array;
  // the JSON cases expect each to come back as [].
  runtime.register_function("returns_nulls", "faults.vt", 4,
                            [](HostCall& call) { return HostCall::Outputs(call.nargout()); });
  runtime.register_function("returns_fewer", "faults.vt", 5, [](HostCall& call) {
    // The zero case is handled apart because subtracting 1 from 0 would become a huge std::size_t
    // count in scalars.
    return scalars(call.nargout() == 0 ? 0 : call.nargout() - 1);
  });
  runtime.register_function("returns_more", "faults.vt", 6,
                            [](HostCall& call) { return scalars(call.nargout() + 2); });
  runtime.register_function("takes_long", "faults.vt", 7, [](HostCall& call) {
    // Sleeping in 2 ms steps lets a cancelled call end early; otherwise it lasts about 400 ms,
    // well inside the 5000 ms deadlines the tests use. Either way it returns its full set of
    // outputs.
    const auto end = Clock::now() + 400ms;
    while (Clock::now() < end && !call.cancelled()) std::this_thread::sleep_for(2ms);
    return scalars(call.nargout());
  });
}

// How a fault is answered: a host error with identifier and message, or a
// result with that many outputs, each the given JSON text.
struct FaultCase {
  std::string name;
  std::string function;
  int nargout;
  // Decides which branch the JSON test takes: when set, outputs is not looked at, and when empty,
  // error_message is not.
  std::string error_id = {};  // empty: a normal answer
  std::string error_message = {};
  // Compared as a whole vector, so both the number of outputs and their order count.
  std::vector<std::string> outputs = {};  // small-form JSON of each output
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest runs the TEST_P cases and the TEST_F tests of this fixture as two suites, so in a
// full run the suite setup and teardown happen twice and the fault functions are registered again
// under the same names. The TEST_F tests have no parameter and must not call GetParam.
class HostFaultsTest : public testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() {
    start_host_queue();
    register_fault_functions();
    host_ = new TestHost;
    host_->add_component("faults", {"throws_bad_alloc", "throws_runtime_error", "throws_not_std", "returns_nulls",
                                    "returns_fewer", "returns_more", "takes_long"});
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static TestHost* host_;
};
TestHost* HostFaultsTest::host_ = nullptr;

// Uses EXPECT because ASSERT macros need a function returning void; after a parse failure the test
// goes on with whatever value the outcome holds.
json::Value parse_json(const std::string& text) {
  const jsontext::ParseOutcome parsed = jsontext::parse(text);
  EXPECT_EQ(parsed.result, json::ParseResult::success) << text;
  return parsed.value;
}

TEST_P(HostFaultsTest, JsonCallIsAnsweredAndTheNextCallServed) {
  const FaultCase& c = GetParam();
  Connection connection(host_->port(), deadline(5000ms));
  ASSERT_TRUE(connection.connect());
  // Small mode makes a scalar output come back as plain 1, which is the form the cases list; the
  // echo and takes_long replies checked elsewhere use the longer kydata, kysize, kytype form.
  const std::string body = "{\"nargout\":" + std::to_string(c.nargout) +
                           ",\"rhs\":[],\"outputFormat\":{\"mode\":\"small\"}}";
  const Reply reply = connection.exchange(post_request("/faults/" + c.function, body));
  ASSERT_EQ(reply.outcome, Reply::answered) << reply.error;
  // A host error still travels as HTTP 200; the failure shows only in the body's error member.
  EXPECT_EQ(reply.status, 200u) << reply.body;
  const json::Value answer = parse_json(reply.body);
  if (!c.error_id.empty()) {
    const json::Value* error = answer.find("error");
    ASSERT_NE(error, nullptr) << reply.body;
    EXPECT_EQ(error->find("id")->as_string(), c.error_id);
    EXPECT_EQ(error->find("message")->as_string(), c.error_message);
    // The frame of the function that failed.
    const json::Array& stack = error->find("stack")->as_array();
    // Stops the test here, since front() on an empty array is undefined.
    ASSERT_FALSE(stack.empty()) << reply.body;
    EXPECT_EQ(stack.front().find("name")->as_string(), c.function);
  } else {
    const json::Value* lhs = answer.find("lhs");
    ASSERT_NE(lhs, nullptr) << reply.body;
    std::vector<std::string> outputs;
    for (const json::Value& v : lhs->as_array()) outputs.push_back(json::serialize(v));
    EXPECT_EQ(outputs, c.outputs);
  }
  // The same connection and a new one are served at once.
  const Reply next = connection.exchange(demo_call("echo", "[7]"));
  EXPECT_EQ(next.outcome, Reply::answered) << next.error;
  EXPECT_EQ(next.body, R"({"lhs":[{"kydata":[7],"kysize":[1,1],"kytype":"double"}]})");
  EXPECT_TRUE(good_client_answered(host_->port()));
}

// A std::string rather than a literal, so that + can join it to the rest of the message; the
// opened quote is closed after the function name in each case.
const std::string cpp_failure = "The host function '";
INSTANTIATE_TEST_SUITE_P(
    Cases, HostFaultsTest,
    testing::Values(
        FaultCase{.name = "BadAlloc", .function = "throws_bad_alloc", .nargout = 1, .error_id = "VELTRA:nomem",
                  .error_message = "Out of memory."},
        FaultCase{.name = "RuntimeError", .function = "throws_runtime_error", .nargout = 1,
                  .error_id = "VELTRA:CppException",
                  .error_message = cpp_failure + "throws_runtime_error' failed with a C++ exception: disk on fire"},
        FaultCase{.name = "NotAStdException", .function = "throws_not_std", .nargout = 1,
                  .error_id = "VELTRA:CppException",
                  .error_message = cpp_failure + "throws_not_std' failed with a C++ exception of unknown type."},
        FaultCase{.name = "Nulls", .function = "returns_nulls", .nargout = 2, .outputs = {"[]", "[]"}},
        FaultCase{.name = "FewerOutputs", .function = "returns_fewer", .nargout = 2,
                  .error_id = "VELTRA:TooManyOutputs", .error_message = "Too many output arguments."},
        FaultCase{.name = "MoreOutputs", .function = "returns_more", .nargout = 1, .outputs = {"1"}},
        FaultCase{.name = "TakesLong", .function = "takes_long", .nargout = 2, .outputs = {"1", "2"}}),
    [](const auto& info) { return info.param.name; });

// The same faults in protobuf: a result with an error or with the outputs.
TEST_F(HostFaultsTest, ProtobufCallsAreAnsweredAndTheNextCallServed) {
  struct Expected {
    std::string function;
    int nargout;
    std::string error_id;  // empty: lhs with nargout entries
  };
  // The counts are picked to show the mismatch: returns_fewer asked for 1 gives none and must
  // fail, while returns_more asked for 2 makes 4 and must be cut to 2.
  const std::vector<Expected> cases = {
      {"throws_bad_alloc", 1, "VELTRA:nomem"},        {"throws_runtime_error", 1, "VELTRA:CppException"},
      {"throws_not_std", 1, "VELTRA:CppException"},   {"returns_nulls", 3, ""},
      {"returns_fewer", 1, "VELTRA:TooManyOutputs"},  {"returns_more", 2, ""},
      {"takes_long", 1, ""},
  };
  // One connection carries all the cases, so a fault that broke it would fail the case after it.
  Connection connection(host_->port(), deadline(5000ms));
  ASSERT_TRUE(connection.connect());
  for (const Expected& c : cases) {
    orv::in_veltra::VELTRA_Params params;
    params.set_nargout(c.nargout);
    const Reply reply = connection.exchange(
        post_request("/faults/" + c.function, params.SerializeAsString(), "application/x-google-protobuf"));
    ASSERT_EQ(reply.outcome, Reply::answered) << c.function << ": " << reply.error;
    EXPECT_EQ(reply.status, 200u) << c.function;
    orv::in_veltra::VELTRA_Result result;
    ASSERT_TRUE(result.ParseFromString(reply.body)) << c.function;
    if (c.error_id.empty()) {
      EXPECT_FALSE(result.has_error()) << c.function;
      EXPECT_EQ(result.lhs_size(), c.nargout) << c.function;
    } else {
      ASSERT_TRUE(result.has_error()) << c.function;
      EXPECT_EQ(result.error().identifier(), c.error_id) << c.function;
    }
    EXPECT_TRUE(good_client_answered(host_->port())) << "after " << c.function;
  }
}

// A long call holds the host thread; a call queued behind it is answered
// when it ends, and both connections stay usable.
TEST_F(HostFaultsTest, CallQueuedBehindALongOneIsAnsweredAfterIt) {
  Connection slow(host_->port(), deadline(5000ms));
  Connection quick(host_->port(), deadline(5000ms));
  ASSERT_TRUE(slow.connect());
  ASSERT_TRUE(quick.connect());
  // Written without waiting for a reply, so the long call can be under way when the second request
  // goes out on its own connection.
  ASSERT_TRUE(slow.write(post_request("/faults/takes_long", R"({"nargout":1,"rhs":[]})")));
  ASSERT_TRUE(quick.write(demo_call("echo", "[3]")));
  // Read first although it is expected to finish last: this wait spans both calls, and the slow
  // reply can sit in its socket until it is read.
  const Reply quick_reply = quick.read_response();
  const Reply slow_reply = slow.read_response();
  EXPECT_EQ(quick_reply.status, 200u) << quick_reply.error;
  EXPECT_EQ(slow_reply.status, 200u) << slow_reply.error;
  // The value 1 shows that the long call returned its output despite the request waiting behind
  // it.
  EXPECT_EQ(slow_reply.body, R"({"lhs":[{"kydata":[1],"kysize":[1,1],"kytype":"double"}]})");
  EXPECT_TRUE(good_client_answered(host_->port()));
}

}  // namespace
}  // namespace kyzor::reliability
