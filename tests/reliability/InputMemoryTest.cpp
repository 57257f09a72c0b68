// What one request's inputs may make the host allocate: a short text padded
// to a huge char array is refused with invalid_rhs before anything of that
// size is allocated, and a struct of a million fields is served within the
// request's budget, the memory going back once it has been answered. The
// peak is this process's resident high-water mark (VmHWM, reset through
// /proc/self/clear_refs), the server and the client together.
#include "ReliabilityHarness.hpp"

#include "orv.in_veltra.VELTRAArray.pb.h"
#include "orv.in_veltra.VELTRAParams.pb.h"
#include "orv.in_veltra.VELTRAResult.pb.h"
#include "orv/in_veltra/InputBudgetRule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace kyzor::reliability {
namespace {

#if defined(KYZOR_RELIABILITY_SANITIZED)
// The sanitizers' allocators and shadow memory make resident memory say
// little about what the server allocates.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// One exchange on a new connection, with the peak it raised above the
// resident memory before it and the resident memory once the connection
// closed.
struct Measured {
  Reply reply;
  std::size_t before = 0;
  std::size_t peak_rise = 0;
  std::size_t after = 0;
};

Measured measure(std::uint16_t port, const std::string& request) {
  Measured m;
  m.before = resident_now();
  const bool reset = reset_peak_resident();
  {
    Connection connection(port, deadline(60000ms));
    if (connection.connect()) m.reply = connection.exchange(request);
  }
  const std::size_t peak = peak_resident_bytes();
  m.peak_rise = reset && peak > m.before ? peak - m.before : 0;
  m.after = resident_now();
  return m;
}

class InputMemoryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = new TestHost(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static TestHost* host_;
};
TestHost* InputMemoryTest::host_ = nullptr;

// The 81-byte request that once made the host allocate until the kernel
// ended it, and a smaller padding that cost 1.5 GB: both refused at once,
// with the budget named; padding within the budget is still served.
TEST_F(InputMemoryTest, ShortTextPaddedPastTheBudgetIsRefusedWithoutAllocating) {
  const std::string request =
      R"({"nargout":1,"rhs":[{"kydata":["abcd"],"kysize":[1000000000,2],"kytype":"char"}]})";
  ASSERT_EQ(request.size(), 81u);
  const Measured refused = measure(host_->port(), post_request("/demo/nothing", request));
  ASSERT_EQ(refused.reply.outcome, Reply::answered) << refused.reply.error;
  EXPECT_EQ(refused.reply.status, 400u);
  EXPECT_EQ(refused.reply.body,
            "invalid_rhs: an input of the request cannot be converted\n"
            "Input exceeds the memory budget of the request\n"
            "at rhs[0]\n"
            "a char array of 1000000000x2 needs 4000000128 bytes; the request's input budget is 67114048 "
            "bytes (64 MiB + 64 x the body's 81 bytes, at most 2 GiB; Server::set_input_budget sets it), of "
            "which 67113168 are left\n");
  const std::size_t budget = orv::in_veltra::InputBudgetRule().budget_for(request.size());
  if (kMeasuresMemory) {
    EXPECT_LT(refused.peak_rise, budget);
  }

  const Measured smaller = measure(
      host_->port(),
      post_request("/demo/nothing",
                   R"({"nargout":0,"rhs":[{"kydata":["abcd"],"kysize":[50000000,2],"kytype":"char"}]})"));
  EXPECT_EQ(smaller.reply.status, 400u);
  EXPECT_EQ(smaller.reply.body.substr(0, 11), "invalid_rhs");

  const Measured within = measure(
      host_->port(),
      post_request("/demo/nothing",
                   R"({"nargout":0,"rhs":[{"kydata":["abcd"],"kysize":[1000,1000],"kytype":"char"}]})"));
  EXPECT_EQ(within.reply.status, 200u) << within.reply.body;
}

std::string json_struct_body(std::size_t fields) {
  std::string body = R"({"nargout":1,"outputFormat":{"mode":"small"},"rhs":[{)";
  for (std::size_t i = 0; i < fields; ++i) body += (i > 0 ? ",\"f" : "\"f") + std::to_string(i) + "\":1";
  return body + "}]}";
}

std::string protobuf_struct_body(std::size_t fields) {
  using orv::in_veltra::VELTRA_Array;
  orv::in_veltra::VELTRA_Params params;
  params.set_nargout(1);
  VELTRA_Array* record = params.add_rhs();
  record->set_type(VELTRA_Array::STRUCT);
  auto* payload = record->MutableExtension(VELTRA_Array::struct_);
  for (std::size_t i = 0; i < fields; ++i) {
    payload->add_field_names("f" + std::to_string(i));
    VELTRA_Array* value = payload->add_elements();
    value->set_type(VELTRA_Array::DOUBLE);
    value->MutableExtension(VELTRA_Array::kydouble)->add_elements(1.0);
  }
  return params.SerializeAsString();
}

struct StructCase {
  std::string name;
  std::function<std::string(std::size_t)> body;
  std::string content_type;
  // What the answer's body holds for a struct of `fields` fields.
  std::function<bool(const std::string& answer, std::size_t fields)> answered_whole;
  friend void PrintTo(const StructCase& c, std::ostream* os) { *os << c.name; }
};

class MillionFieldStructTest : public InputMemoryTest, public testing::WithParamInterface<StructCase> {};

// A struct of a million fields (11 MiB of JSON) is within the budget of its
// body: it is echoed whole, the process's peak stays within the budget, and
// what the request allocated goes back after the answer.
TEST_P(MillionFieldStructTest, IsServedWithinItsBudgetAndTheMemoryGoesBack) {
  const std::size_t fields = scaled(1'000'000, 100'000);
  const std::string body = GetParam().body(fields);
  const Measured m = measure(host_->port(), post_request("/demo/echo", body, GetParam().content_type));
  ASSERT_EQ(m.reply.outcome, Reply::answered) << m.reply.error;
  ASSERT_EQ(m.reply.status, 200u) << m.reply.body.substr(0, 500);
  EXPECT_TRUE(GetParam().answered_whole(m.reply.body, fields));
  if (!kMeasuresMemory) return;
  const std::size_t budget = orv::in_veltra::InputBudgetRule().budget_for(body.size());
  RecordProperty("peak_MiB", static_cast<int>(m.peak_rise >> 20));
  RecordProperty("budget_MiB", static_cast<int>(budget >> 20));
  EXPECT_LT(m.peak_rise, budget) << "peak " << (m.peak_rise >> 20) << " MiB, budget " << (budget >> 20)
                                 << " MiB, body " << (body.size() >> 20) << " MiB";
  // The answer the test still holds aside, the memory comes back once the
  // request has ended on the server's side, just after its answer.
  const std::size_t bound = m.before + m.reply.body.capacity() + (std::size_t{64} << 20);
  std::size_t after = m.after;
  for (const auto give_up = Clock::now() + deadline(5000ms); after >= bound && Clock::now() < give_up;
       after = resident_now()) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(after, bound) << "before " << (m.before >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MillionFieldStructTest,
    testing::Values(
        StructCase{"Json", json_struct_body, "application/json",
                   [](const std::string& answer, std::size_t fields) {
                     const std::string last = "\"f" + std::to_string(fields - 1) + "\":1";
                     return answer.rfind(R"({"lhs":[{"f0":1,"f1":1,)", 0) == 0 &&
                            answer.find(last) != std::string::npos;
                   }},
        StructCase{"Protobuf", protobuf_struct_body, "application/x-google-protobuf",
                   [](const std::string& answer, std::size_t fields) {
                     orv::in_veltra::VELTRA_Result result;
                     if (!result.ParseFromString(answer) || result.lhs_size() != 1) return false;
                     const auto& payload = result.lhs(0).GetExtension(orv::in_veltra::VELTRA_Array::struct_);
                     return payload.field_names_size() == static_cast<int>(fields) &&
                            payload.elements_size() == static_cast<int>(fields);
                   }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kyzor::reliability
