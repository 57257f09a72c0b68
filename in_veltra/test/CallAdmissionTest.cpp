// The account of the calls a server holds: what admit() takes and refuses,
// and that admissions made at once on many threads never pass a bound
// together.
#include "detail/CallAdmission.hpp"

#include <gtest/gtest.h>

#include <boost/smart_ptr/make_shared.hpp>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace orv::in_veltra::detail {
namespace {

using Admission = std::variant<CallAdmission::Ticket, CallAdmission::Refusal>;

bool admitted(const Admission& a) { return std::holds_alternative<CallAdmission::Ticket>(a); }
const CallAdmission::Refusal& refusal(const Admission& a) { return std::get<CallAdmission::Refusal>(a); }

TEST(CallAdmissionTest, TicketsCountTheirCallsUntilTheyEnd) {
  const auto account = boost::make_shared<CallAdmission>();
  account->set_limits({2, 100});
  {
    Admission first = CallAdmission::admit(account, 60);
    ASSERT_TRUE(admitted(first));
    EXPECT_EQ(account->status().calls, 1u);
    EXPECT_EQ(account->status().body_bytes, 60u);

    const Admission too_much = CallAdmission::admit(account, 41);
    ASSERT_FALSE(admitted(too_much));
    EXPECT_FALSE(refusal(too_much).never_fits) << "it fits once the first is gone";
    EXPECT_EQ(refusal(too_much).reason,
              "a body of 41 bytes would pass the bound of 100 bytes on the bodies of the calls it holds (60 held)");

    Admission second = CallAdmission::admit(account, 40);
    ASSERT_TRUE(admitted(second));
    const Admission third = CallAdmission::admit(account, 0);
    ASSERT_FALSE(admitted(third));
    EXPECT_EQ(refusal(third).reason, "the server holds 2 calls, the bound on calls it holds at once");
    EXPECT_EQ(account->status().calls, 2u) << "a refusal takes nothing";

    // A ticket moved counts once.
    CallAdmission::Ticket moved = std::move(std::get<CallAdmission::Ticket>(second));
    EXPECT_EQ(account->status().body_bytes, 100u);
  }
  EXPECT_EQ(account->status().calls, 0u);
  EXPECT_EQ(account->status().body_bytes, 0u);
}

TEST(CallAdmissionTest, ABodyLargerThanTheWholeBoundNeverFits) {
  const auto account = boost::make_shared<CallAdmission>();
  account->set_limits({1, 100});
  const Admission large = CallAdmission::admit(account, 101);
  ASSERT_FALSE(admitted(large));
  EXPECT_TRUE(refusal(large).never_fits);
  EXPECT_EQ(refusal(large).reason,
            "A body of 101 bytes is larger than the bound of 100 bytes on the bodies of the calls the server holds at "
            "once: it can never be taken.");
  // Also while the bound on calls is reached: that it can never fit comes first.
  const Admission held = CallAdmission::admit(account, 100);
  ASSERT_TRUE(admitted(held));
  EXPECT_TRUE(refusal(CallAdmission::admit(account, 101)).never_fits);
  EXPECT_FALSE(refusal(CallAdmission::admit(account, 1)).never_fits);
}

// Many threads admit at once, each keeping what it got until all have
// tried: exactly as many are admitted as the bound allows, and the account
// never holds more.
struct RaceCase {
  std::string name;
  QueueLimits limits;
  std::size_t body_bytes;  // of each call
  std::size_t admitted;
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }
class CallAdmissionRaceTest : public testing::TestWithParam<RaceCase> {};

TEST_P(CallAdmissionRaceTest, ConcurrentAdmissionsNeverPassTheBound) {
  const RaceCase& c = GetParam();
  constexpr std::size_t threads = 16;
  constexpr int rounds = 1000;
  const auto account = boost::make_shared<CallAdmission>();
  account->set_limits(c.limits);
  std::atomic<std::size_t> most_calls{0};
  std::atomic<std::size_t> most_bytes{0};
  std::vector<std::size_t> admitted_in_round(rounds, 0);
  // Each round: all admit at once and note what the account holds; each
  // keeps its ticket until every thread has noted, then all let go.
  std::barrier tried(threads);
  std::barrier released(threads);
  std::vector<std::thread> workers;
  std::vector<std::vector<bool>> got(threads, std::vector<bool>(rounds, false));
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        Admission a = CallAdmission::admit(account, c.body_bytes);
        got[t][r] = admitted(a);
        const QueueStatus held = account->status();
        for (std::size_t seen = most_calls.load();
             held.calls > seen && !most_calls.compare_exchange_weak(seen, held.calls);) {
        }
        for (std::size_t seen = most_bytes.load();
             held.body_bytes > seen && !most_bytes.compare_exchange_weak(seen, held.body_bytes);) {
        }
        tried.arrive_and_wait();
        a = CallAdmission::Refusal{};  // the ticket, if any, ends
        released.arrive_and_wait();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (int r = 0; r < rounds; ++r) {
    std::size_t n = 0;
    for (std::size_t t = 0; t < threads; ++t) n += got[t][r] ? 1 : 0;
    admitted_in_round[r] = n;
  }
  EXPECT_EQ(admitted_in_round, std::vector<std::size_t>(rounds, c.admitted));
  EXPECT_LE(most_calls.load(), c.limits.calls);
  EXPECT_LE(most_bytes.load(), c.limits.body_bytes);
  EXPECT_EQ(account->status().calls, 0u);
  EXPECT_EQ(account->status().body_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, CallAdmissionRaceTest,
    testing::Values(RaceCase{"Calls", {3, std::size_t{1} << 30}, 10, 3},
                    RaceCase{"BodyBytes", {1024, 1000}, 300, 3},
                    RaceCase{"OneCall", {1, std::size_t{1} << 30}, 0, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orv::in_veltra::detail
