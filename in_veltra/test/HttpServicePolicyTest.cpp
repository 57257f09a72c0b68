/*
 * Checks how the listen address, allowed hosts and proxy list, given as C strings, become HTTP
 * settings. A table of cases covers the address and the Host check; single tests cover the rule's
 * wording, the limits, the exceptions for unparsable addresses and the loopback test. The values
 * are passed as arguments, so no test has to change the process environment.
 */
#include "detail/HttpServicePolicy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::in_veltra::detail {
namespace {

// One row of the table: the two inputs, then the settings expected from them.
struct PolicyCase {
  std::string name;
  std::optional<std::string> listen_address;  // KYZOR_LISTEN_ADDRESS; none: unset
  std::optional<std::string> allowed_hosts;   // KYZOR_ALLOWED_HOSTS; none: unset
  std::string address;                        // listened on
  bool check_host;
  std::vector<std::string> hosts;             // allowed beside the loopback names
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in failure messages
// instead of the object's bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class HttpServicePolicyTest : public testing::TestWithParam<PolicyCase> {};

// Keeps unset (null) apart from set but empty (a pointer to ""). The pointer is into the optional,
// so it is valid only while that lives unchanged.
const char* text_of(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

TEST_P(HttpServicePolicyTest, ChoosesAddressAndHostCheck) {
  const PolicyCase& c = GetParam();
  const orv::config::HttpSettings s = http_service_settings(9910, text_of(c.listen_address), text_of(c.allowed_hosts));
  EXPECT_EQ(s.port, 9910);
  EXPECT_EQ(s.address, c.address);
  EXPECT_EQ(s.check_host, c.check_host);
  EXPECT_EQ(s.allowed_hosts, c.hosts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpServicePolicyTest,
    testing::Values(
        PolicyCase{"Unset", std::nullopt, std::nullopt, "127.0.0.1", true, {}},
        PolicyCase{"EmptyAddressIsLoopback", "", "myhost", "127.0.0.1", true, {"myhost"}},
        PolicyCase{"LoopbackTakesAllowedHostsToo", "127.0.0.1", "myhost", "127.0.0.1", true, {"myhost"}},
        PolicyCase{"V4MappedLoopbackTakesAllowedHostsToo", "::ffff:127.0.0.1", "myhost", "::ffff:127.0.0.1",
                   true, {"myhost"}},
        PolicyCase{"LoopbackWithEmptyAllowedHostsKeepsTheCheck", "127.0.0.1", " , ", "127.0.0.1", true, {}},
        PolicyCase{"WidenedWithoutAllowedHostsTakesAny", "0.0.0.0", std::nullopt, "0.0.0.0", false, {}},
        PolicyCase{"WidenedWithEmptyAllowedHostsTakesAny", "0.0.0.0", " , ", "0.0.0.0", false, {}},
        PolicyCase{"WidenedListTrimmedAndEmptyItemsSkipped", "::", " myhost , Other.Example:80,", "::", true,
                   {"myhost", "Other.Example:80"}}),
    [](const auto& info) { return info.param.name; });

// The rule in words names the variables, so that a 403's reader and the
// start's log record say where the names come from.
TEST(HttpServicePolicy, HostRuleNamesWhereTheNamesComeFrom) {
  EXPECT_EQ(http_service_settings(0, nullptr, nullptr).host_rule,
            "loopback names (localhost, 127.0.0.1, [::1]) only (KYZOR_ALLOWED_HOSTS adds others)");
  // The names are joined again with ", " after parsing, in the order given.
  EXPECT_EQ(http_service_settings(0, nullptr, "kyzor.test, b.example").host_rule,
            "loopback names (localhost, 127.0.0.1, [::1]) and the names in KYZOR_ALLOWED_HOSTS (kyzor.test, "
            "b.example)");
  EXPECT_EQ(http_service_settings(0, "0.0.0.0", nullptr).host_rule,
            "any Host (KYZOR_LISTEN_ADDRESS widens the address and KYZOR_ALLOWED_HOSTS names no host)");
}

// Every limit comes from the library, never from what the settings held: a
// limit left out would be the framework's, whatever that is.
TEST(HttpServicePolicy, EveryLimitIsTheLibrarys) {
  using std::chrono::milliseconds;
  orv::config::HttpSettings s;
  // 7 is a marker: a field that apply_http_limits() left alone would still hold it and fail its
  // comparison below, provided the library's limit is not 7 itself. A new limit needs a line both
  // here and among the checks.
  s.header_timeout = s.body_timeout = s.write_timeout = s.stop_timeout = s.min_rate_grace =
      s.idle_before_eviction = milliseconds{7};
  s.min_bytes_per_second = s.max_header_bytes = s.max_target_bytes = s.max_chunk_extension_bytes =
      s.max_connections = s.max_answer_bytes = 7;
  apply_http_limits(s);
  EXPECT_EQ(s.header_timeout, http_limits::header_timeout);
  EXPECT_EQ(s.body_timeout, http_limits::body_timeout);
  EXPECT_EQ(s.write_timeout, http_limits::write_timeout);
  EXPECT_EQ(s.stop_timeout, http_limits::stop_timeout);
  EXPECT_EQ(s.min_rate_grace, http_limits::min_rate_grace);
  EXPECT_EQ(s.idle_before_eviction, http_limits::idle_before_eviction);
  EXPECT_EQ(s.min_bytes_per_second, http_limits::min_bytes_per_second);
  EXPECT_EQ(s.max_header_bytes, http_limits::max_header_bytes);
  EXPECT_EQ(s.max_target_bytes, http_limits::max_target_bytes);
  EXPECT_EQ(s.max_chunk_extension_bytes, http_limits::max_chunk_extension_bytes);
  EXPECT_EQ(s.max_connections, http_limits::max_connections);
  EXPECT_EQ(s.max_answer_bytes, http_limits::max_answer_bytes);
}

TEST(HttpServicePolicy, UnparsableListenAddressNamesTheVariable) {
  try {
    http_service_settings(0, "not-an-address", nullptr);
    // Reached only when nothing was thrown. FAIL() records the failure and returns from the test;
    // it does not throw, so the handler below never sees it.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "KYZOR_LISTEN_ADDRESS is not an IP address: not-an-address");
  }
}

TEST(HttpServicePolicy, TrustedProxiesAreAddresses) {
  EXPECT_TRUE(http_service_settings(0, nullptr, nullptr).trusted_proxies.empty());
  // The fourth argument is the proxy list. Blanks are trimmed and the empty item after the last
  // comma is skipped, leaving two addresses.
  EXPECT_EQ(http_service_settings(0, nullptr, nullptr, " 127.0.0.1 , ::1,").trusted_proxies,
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  try {
    // One host name is enough to reject the whole list, though the first item is valid; the
    // message names just the offending item.
    http_service_settings(0, nullptr, nullptr, "127.0.0.1, proxy.example");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "KYZOR_TRUSTED_PROXIES names something that is not an IP address: proxy.example");
  }
}

TEST(HttpServicePolicy, LoopbackListeningAddressesIncludeV4Mapped) {
  for (const char* text : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1", "", "unreadable"}) {
    EXPECT_TRUE(is_loopback_text(text)) << text;
  }
  for (const char* text : {"0.0.0.0", "::", "10.1.2.3", "::ffff:10.1.2.3"}) {
    EXPECT_FALSE(is_loopback_text(text)) << text;
  }
}

}  // namespace
}  // namespace orv::in_veltra::detail
