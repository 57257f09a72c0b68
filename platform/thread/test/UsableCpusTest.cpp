/*
 * Checks the CPU count and the limit on spinning threads that is built on it. The parsers and
 * usable_cpus_of get fixed inputs, so their expected values hold on any machine; the later tests
 * compare with the CPUs of the running process. The spinner tests share one process-wide count, so
 * they need no other spinner to be active.
 */
#include "platform/thread/usable_cpus.hpp"

#include "platform/thread/Spinner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::thread {
namespace {

struct QuotaCase {
  // Becomes the test name's suffix, so it must be unique and made of characters that GoogleTest
  // accepts.
  std::string name;
  std::string cpu_max;           // cgroup v2 text
  std::optional<double> cpus;    // what it grants
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure.
void PrintTo(const QuotaCase& c, std::ostream* os) { *os << c.name; }

class CpuMaxTest : public testing::TestWithParam<QuotaCase> {};

TEST_P(CpuMaxTest, Parses) {
  const QuotaCase& c = GetParam();
  // Exact comparison works because the quotients used, such as 150000 / 60000 = 2.5, are exact in
  // binary.
  EXPECT_EQ(parse_cpu_max(c.cpu_max), c.cpus);
}

INSTANTIATE_TEST_SUITE_P(Texts, CpuMaxTest, testing::Values(
    QuotaCase{"NoLimit", "max 100000\n", std::nullopt},
    QuotaCase{"TwoCpus", "200000 100000\n", 2.0},
    QuotaCase{"HalfACpu", "50000 100000", 0.5},
    QuotaCase{"OddPeriod", "150000 60000\n", 2.5},
    QuotaCase{"Empty", "", std::nullopt},
    QuotaCase{"OneField", "200000", std::nullopt},
    QuotaCase{"NotANumber", "lots 100000", std::nullopt},
    QuotaCase{"ZeroPeriod", "100000 0", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(CfsQuotaTest, ReadsQuotaOverPeriod) {
  EXPECT_EQ(parse_cfs_quota("-1\n", "100000\n"), std::nullopt);  // no quota
  EXPECT_EQ(parse_cfs_quota("300000\n", "100000\n"), 3.0);
  EXPECT_EQ(parse_cfs_quota("25000", "100000"), 0.25);
  EXPECT_EQ(parse_cfs_quota("", "100000"), std::nullopt);
  EXPECT_EQ(parse_cfs_quota("100000", "x"), std::nullopt);
}

TEST(UsableCpusTest, TheSmallerOfAffinityAndQuotaRoundedUp) {
  EXPECT_EQ(usable_cpus_of(15, std::nullopt), 15u);  // unpinned, no quota
  EXPECT_EQ(usable_cpus_of(2, std::nullopt), 2u);    // taskset -c 0,1
  EXPECT_EQ(usable_cpus_of(15, 2.0), 2u);            // cpu.max "200000 100000"
  EXPECT_EQ(usable_cpus_of(15, 2.5), 3u);
  EXPECT_EQ(usable_cpus_of(15, 0.5), 1u);
  EXPECT_EQ(usable_cpus_of(2, 8.0), 2u);
  // An empty mask still counts as 1, so the subtraction of 1 in Spinner::enter cannot wrap round.
  EXPECT_EQ(usable_cpus_of(0, std::nullopt), 1u);
}

TEST(UsableCpusTest, ThisProcessHasAtLeastOneAndNoMoreThanItsAffinity) {
  const std::size_t cpus = usable_cpus();
  EXPECT_GE(cpus, 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // Not an equality, since a quota may lower the count below the mask.
  EXPECT_LE(cpus, static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(SpinnerTest, BacksOffAfterRepeatedMissesAndComesBackAfterAShortSleep) {
  if (usable_cpus() < 2) GTEST_SKIP() << "one CPU: nothing spins";
  Spinner spinner(std::chrono::microseconds(1));
  int calls = 0;
  // True means the wait goes on, so a spin with this predicate can only miss.
  const auto never_done = [&] {
    ++calls;
    return true;
  };
  EXPECT_FALSE(spinner.spin(never_done));  // first miss
  EXPECT_FALSE(spinner.spin(never_done));  // second miss: backs off
  calls = 0;
  EXPECT_FALSE(spinner.spin(never_done));  // skipped
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(spinner.spin(never_done));  // tries again, misses a third time
  EXPECT_GT(calls, 0);
  calls = 0;
  EXPECT_FALSE(spinner.spin(never_done));  // skipped twice now
  EXPECT_FALSE(spinner.spin(never_done));
  EXPECT_EQ(calls, 0);
  // A wait that was short when slept through: spinning would have paid.
  spinner.slept(std::chrono::nanoseconds(200));
  // A skipped call returns false, so true shows that the predicate was polled again.
  EXPECT_TRUE(spinner.spin([] { return false; }));
}

TEST(SpinnerTest, SpinningThreadsLeaveOneCpuFree) {
  const unsigned most = static_cast<unsigned>(usable_cpus()) - 1;
  const unsigned threads = most + 2;
  std::atomic<unsigned> seen_most{0};
  std::atomic<unsigned> done{0};
  std::vector<std::thread> spinners;
  for (unsigned i = 0; i < threads; ++i) {
    spinners.emplace_back([&] {
      Spinner spinner(std::chrono::microseconds(20000));
      // Spins until every thread has tried, noting the count of spinners.
      spinner.spin([&] {
        unsigned now = Spinner::spinning();
        unsigned before = seen_most.load();
        // A failed exchange reloads before, so the loop ends once this or a higher count is
        // stored.
        while (now > before && !seen_most.compare_exchange_weak(before, now)) {
        }
        return done.load() < threads;
      });
      ++done;
    });
  }
  for (auto& t : spinners) t.join();
  // Only an upper bound: the scheduler may keep the threads from overlapping.
  EXPECT_LE(seen_most.load(), most);
  // A count left above 0 would lower the limit for the rest of the process.
  EXPECT_EQ(Spinner::spinning(), 0u);
}

}  // namespace
}  // namespace platform::thread
