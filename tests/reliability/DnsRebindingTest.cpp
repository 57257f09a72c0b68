// The Host check against DNS rebinding, over real connections to a running
// server: while it listens on loopback, a request whose Host names anything
// but a loopback name or address is refused with 403 before it reaches the
// host, unless KYZOR_ALLOWED_HOSTS names it; with a widened listening
// address (KYZOR_LISTEN_ADDRESS) and no KYZOR_ALLOWED_HOSTS any Host is
// taken. Clients always connect to 127.0.0.1.
#include "ReliabilityHarness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kyzor::reliability {
namespace {

struct HostCase {
  std::string name;
  std::string host;  // "{port}" stands for the server's port; "-" sends no Host
  unsigned status;
  std::string version = "1.1";
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

std::string with_port(std::string text, std::uint16_t port) {
  const std::string mark = "{port}";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), std::to_string(port));
  }
  return text;
}

// Status of a demo echo call carrying `host_header`, on a new connection.
Reply call_with_host(std::uint16_t port, const HostCase& c) {
  const std::string body = R"({"nargout":1,"rhs":[1]})";
  std::string request = "POST /demo/echo HTTP/" + c.version + "\r\n";
  if (c.host != "-") request += "Host: " + with_port(c.host, port) + "\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Connection connection(port, deadline(3000ms));
  if (!connection.connect()) return Reply{Reply::failed, 0, "", "cannot connect"};
  return connection.exchange(request);
}

class HostCheckTest : public testing::TestWithParam<HostCase> {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("KYZOR_LISTEN_ADDRESS");
    ::unsetenv("KYZOR_ALLOWED_HOSTS");
    host_ = new TestHost;
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static TestHost* host_;
};
TestHost* HostCheckTest::host_ = nullptr;

TEST_P(HostCheckTest, OnLoopbackOnlyLoopbackNamesAreServed) {
  const HostCase& c = GetParam();
  const std::uint64_t starts_before = host_->counters()->request_starts;
  const std::uint64_t dones_before = host_->counters()->request_dones;
  const Reply reply = call_with_host(host_->port(), c);
  ASSERT_EQ(reply.outcome, Reply::answered) << reply.error;
  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (c.status == 403) {
    EXPECT_EQ(reply.body.rfind("forbidden", 0), 0u) << reply.body;
    // Refused before the broker: the host never saw the request.
    EXPECT_EQ(host_->counters()->request_starts, starts_before);
    EXPECT_EQ(host_->counters()->request_dones, dones_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostCheckTest,
    testing::Values(HostCase{"Loopback4WithPort", "127.0.0.1:{port}", 200},
                    HostCase{"OtherLoopback4", "127.1.2.3", 200},
                    HostCase{"Localhost", "localhost", 200},
                    HostCase{"LocalhostUpperCaseWithPort", "LOCALHOST:{port}", 200},
                    HostCase{"Loopback6WithPort", "[::1]:{port}", 200},
                    HostCase{"ForeignName", "attacker.example", 403},
                    HostCase{"ForeignNameWithPort", "attacker.example:{port}", 403},
                    HostCase{"LocalhostAsSubdomain", "localhost.attacker.example", 403},
                    HostCase{"LoopbackAsSubdomain", "127.0.0.1.attacker.example", 403},
                    HostCase{"AnyAddress", "0.0.0.0:{port}", 403},
                    HostCase{"PrivateAddress", "192.168.1.10", 403},
                    HostCase{"DecimalLoopback", "2130706433", 403},
                    HostCase{"BadPort", "localhost:http", 403},
                    HostCase{"UnclosedBracket", "[::1", 403},
                    HostCase{"Http10WithoutHost", "-", 403, "1.0"}),
    [](const auto& info) { return info.param.name; });

// A widened listening address: the Host check follows KYZOR_ALLOWED_HOSTS.
class WidenedAddressTest : public testing::Test {
 protected:
  void TearDown() override {
    host_.reset();
    ::unsetenv("KYZOR_LISTEN_ADDRESS");
    ::unsetenv("KYZOR_ALLOWED_HOSTS");
  }
  unsigned status_for(const std::string& host) {
    const Reply reply = call_with_host(host_->port(), HostCase{"", host, 0});
    EXPECT_EQ(reply.outcome, Reply::answered) << host << ": " << reply.error;
    return reply.status;
  }
  std::unique_ptr<TestHost> host_;
};

TEST_F(WidenedAddressTest, AllowedHostsAndLoopbackNamesAreServedOthersRefused) {
  ::setenv("KYZOR_LISTEN_ADDRESS", "0.0.0.0", 1);
  ::setenv("KYZOR_ALLOWED_HOSTS", "kyzor.test, Build-Box.Example ,", 1);
  host_ = std::make_unique<TestHost>();
  EXPECT_EQ(status_for("kyzor.test"), 200u);
  EXPECT_EQ(status_for(with_port("KYZOR.TEST:{port}", host_->port())), 200u);
  EXPECT_EQ(status_for("build-box.example:8080"), 200u);
  EXPECT_EQ(status_for("localhost"), 200u);
  EXPECT_EQ(status_for("127.0.0.1"), 200u);
  EXPECT_EQ(status_for("attacker.example"), 403u);
  EXPECT_EQ(status_for("kyzor.test.attacker.example"), 403u);
}

TEST_F(WidenedAddressTest, WithoutAllowedHostsAnyHostIsServed) {
  ::setenv("KYZOR_LISTEN_ADDRESS", "0.0.0.0", 1);
  ::unsetenv("KYZOR_ALLOWED_HOSTS");
  host_ = std::make_unique<TestHost>();
  EXPECT_EQ(status_for("anything.example"), 200u);
  EXPECT_EQ(status_for("localhost"), 200u);
}

// On loopback (by default, or given explicitly) KYZOR_ALLOWED_HOSTS adds its
// names too, as behind a proxy that passes the browser's name on; the
// refusal says which Host came and what is served.
TEST_F(WidenedAddressTest, OnLoopbackAllowedHostsAddToTheLoopbackNames) {
  // IPv4 loopback mapped into IPv6 is loopback too.
  for (const char* address : {"", "127.0.0.1", "::ffff:127.0.0.1"}) {
    ::setenv("KYZOR_LISTEN_ADDRESS", address, 1);
    ::setenv("KYZOR_ALLOWED_HOSTS", "kyzor.test", 1);
    host_ = std::make_unique<TestHost>();
    EXPECT_EQ(status_for("localhost"), 200u) << address;
    EXPECT_EQ(status_for("kyzor.test"), 200u) << address;
    EXPECT_EQ(status_for("rebind.evil.example"), 403u) << address;
    const Reply refused = call_with_host(host_->port(), HostCase{"", "evil.example", 0});
    EXPECT_EQ(refused.body,
              "forbidden: this Host is not served here\nThe Host \"evil.example\" is not served here: this server "
              "serves loopback names (localhost, 127.0.0.1, [::1]) and the names in KYZOR_ALLOWED_HOSTS "
              "(kyzor.test).\n")
        << address;
    host_.reset();
  }
}

}  // namespace
}  // namespace kyzor::reliability
