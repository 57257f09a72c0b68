// Bad clients against a running server, each followed by the check that a
// good client is still answered at once: request lines and header blocks far
// over the limits, absurd Content-Lengths, bodies that stop half way, a
// client that sends one byte per second, one that never reads its answers,
// clients that go away in the middle of a body, a call or an answer,
// thousands of idle connections, a flood of pipelined requests, and clients
// that half-close after their request (answered all the same).
//
// The library's server (TestHost) serves most cases. The cases that wait for
// a timeout use a service with the same broker, serializers and host
// functions but timeouts of one second (ShortTimeoutService), so that they
// stay short.
#include "ReliabilityHarness.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <sstream>
#include <thread>

namespace kyzor::reliability {
namespace {

using boost::asio::ip::tcp;

constexpr std::chrono::milliseconds short_timeout{1000};

class HostileClientsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new TestHost;
    short_ = new ShortTimeoutService(short_timeout);
  }
  static void TearDownTestSuite() {
    delete short_;
    short_ = nullptr;
    delete host_;
    host_ = nullptr;
  }
  static std::uint16_t port() { return host_->port(); }
  static TestHost* host_;
  static ShortTimeoutService* short_;
};
TestHost* HostileClientsTest::host_ = nullptr;
ShortTimeoutService* HostileClientsTest::short_ = nullptr;

const std::string call_head = "POST /demo/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";

// Over the limits and beyond any sense: each gets one error answer, the
// connection closes, and a good client is served.
struct OversizedCase {
  std::string name;
  std::string bytes;
  unsigned status;
};
void PrintTo(const OversizedCase& c, std::ostream* os) { *os << c.name; }
class OversizedRequestTest : public HostileClientsTest, public testing::WithParamInterface<OversizedCase> {};

TEST_P(OversizedRequestTest, OneErrorAnswerThenCloseThenGoodClientServed) {
  const OversizedCase& c = GetParam();
  Connection bad(port(), deadline(5000ms));
  ASSERT_TRUE(bad.connect());
  bad.write(c.bytes);  // the server may answer and stop reading before the end
  const Reply reply = bad.read_response();
  ASSERT_EQ(reply.outcome, Reply::answered) << reply.error;
  EXPECT_EQ(reply.status, c.status) << reply.body;
  EXPECT_TRUE(bad.wait_closed());
  EXPECT_TRUE(good_client_answered(port()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OversizedRequestTest,
    testing::Values(
        OversizedCase{"RequestLineFarOverLimit",
                      "POST /demo/" + std::string(200 * 1024, 'e') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 431},
        OversizedCase{"TargetOverLimit",
                      "POST /demo/" + std::string(9000, 'e') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
        OversizedCase{"HeaderBlockFarOverLimit",
                      call_head + "X-Pad: " + std::string(512 * 1024, 'p') + "\r\nContent-Length: 0\r\n\r\n", 431},
        OversizedCase{"TenThousandHeaders", [] {
                        std::string s = call_head;
                        for (int i = 0; i < 10000; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
                        return s + "\r\n";
                      }(), 431},
        OversizedCase{"BodyOneByteOverTheLimit", call_head + "Content-Length: 268435457\r\n\r\n{", 413},
        OversizedCase{"ContentLength2To63", call_head + "Content-Length: 9223372036854775808\r\n\r\n{", 413},
        OversizedCase{"ContentLengthMaxUint64", call_head + "Content-Length: 18446744073709551615\r\n\r\n{", 413},
        OversizedCase{"ContentLength2To64", call_head + "Content-Length: 18446744073709551616\r\n\r\n{", 400},
        OversizedCase{"ChunkSize2To63", call_head + "Transfer-Encoding: chunked\r\n\r\n8000000000000000\r\n{", 413}),
    [](const auto& info) { return info.param.name; });

// A body of exactly the limit (256 MiB) is taken in: the client that asks
// first is told to go on.
TEST_F(HostileClientsTest, BodyAtTheLimitIsTakenIn) {
  Connection client(port(), deadline(5000ms));
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.write(call_head + "Expect: 100-continue\r\nContent-Length: 268435456\r\n\r\n"));
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
}

// A body that stops half way and never finishes: the server answers others
// meanwhile and closes the stalled connection when the body timeout ends.
TEST_F(HostileClientsTest, BodyThatStopsHalfWayIsClosedAfterTheBodyTimeout) {
  const std::string head = call_head + "Content-Length: 100\r\n\r\n";
  const std::string half = R"({"nargout":1,"rhs":[1,2,3,4,5,6,7,8,9,10,11,12,)";
  Connection stalled(port(), deadline(2000ms));
  ASSERT_TRUE(stalled.connect());
  ASSERT_TRUE(stalled.write(head + half));
  EXPECT_TRUE(good_client_answered(port()));

  Connection short_stalled(short_->port(), short_timeout + deadline(3000ms));
  ASSERT_TRUE(short_stalled.connect());
  ASSERT_TRUE(short_stalled.write(head + half));
  EXPECT_TRUE(good_client_answered(short_->port()));
  std::string received;
  EXPECT_TRUE(short_stalled.wait_closed(&received));  // within the deadline
  EXPECT_EQ(received, "");  // a request never finished gets no answer
  EXPECT_TRUE(good_client_answered(short_->port()));
  EXPECT_TRUE(good_client_answered(port()));
}

// Slowloris: one byte per second. The header timeout counts from the first
// byte, not from the last, so trickling does not keep the connection.
TEST_F(HostileClientsTest, OneBytePerSecondIsClosedAfterTheHeaderTimeout) {
  const std::string request = call_head + "Content-Length: 2\r\n\r\n[]";
  Connection slow(short_->port(), 1000ms);
  ASSERT_TRUE(slow.connect());
  const auto began = Clock::now();
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    if (!slow.write(request.substr(i, 1))) {
      closed = true;
      break;
    }
    closed = slow.wait_closed();  // waits one second for the server to close
    EXPECT_TRUE(good_client_answered(short_->port()));
    if (Clock::now() - began > short_timeout + deadline(4000ms)) break;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - began, short_timeout + deadline(4000ms));
  EXPECT_TRUE(good_client_answered(short_->port()));

  // The library's server serves others while a trickling client waits.
  Connection trickle(port(), 1000ms);
  ASSERT_TRUE(trickle.connect());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(trickle.write(request.substr(i, 1)));
    EXPECT_TRUE(good_client_answered(port(), 500ms + deadline(500ms)));
  }
}

// A client that asks for large answers and never reads them: the writes
// stall, the write timeout closes the connection, others are served.
TEST_F(HostileClientsTest, ClientThatNeverReadsIsClosedAfterTheWriteTimeout) {
  constexpr int requests = 6;
  std::string pipelined;
  for (int i = 0; i < requests; ++i) pipelined += demo_call("magic", "[500]");
  Connection reader(short_->port(), deadline(5000ms));
  // A small receive window, so that the answers cannot all fit in buffers.
  reader.socket().open(tcp::v4());
  reader.socket().set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  ASSERT_TRUE(reader.connect());
  ASSERT_TRUE(reader.write(pipelined));
  // Not reading: the answers pile up until the socket buffers are full.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(good_client_answered(short_->port()));
    std::this_thread::sleep_for(short_timeout);  // the stalled write times out meanwhile
  }
  std::string received;
  EXPECT_TRUE(reader.wait_closed(&received));
  std::size_t answers = 0;
  for (std::size_t at = received.find("HTTP/1.1 200"); at != std::string::npos;
       at = received.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_LT(answers, static_cast<std::size_t>(requests)) << "the server should have given up writing";
  EXPECT_TRUE(good_client_answered(short_->port()));
}

// Clients that go away in the middle: a call under way is cancelled,
// nothing is left behind and the next client is served. `abortive` resets
// the connection instead of closing it.
void close_now(Connection& c, bool abortive) {
  if (abortive) {
    boost::system::error_code ignored;
    c.socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
  }
  c.close();
}

TEST_F(HostileClientsTest, ClientsThatDisconnectMidBodyMidCallAndMidResponse) {
  for (const bool abortive : {false, true}) {
    SCOPED_TRACE(abortive ? "reset" : "closed");
    {  // mid-body: the request is given up for its client before its call is queued
      const std::uint64_t cancelled = host_->counters()->cancelled_by_client;
      Connection c(port(), deadline(2000ms));
      ASSERT_TRUE(c.connect());
      ASSERT_TRUE(c.write(call_head + "Content-Length: 40\r\n\r\n{\"nargout\":1,"));
      close_now(c, abortive);
      EXPECT_TRUE(good_client_answered(port()));
      const auto give_up = Clock::now() + deadline(2000ms);
      while (host_->counters()->cancelled_by_client == cancelled && Clock::now() < give_up) std::this_thread::yield();
      EXPECT_EQ(host_->counters()->cancelled_by_client, cancelled + 1);
    }
    {  // mid-call: its answer goes nowhere; a reset cancels the call, a close
       // right after the request (which cannot be told from a half-close)
       // lets it run to its end
      const std::uint64_t dones = host_->counters()->request_dones;
      const std::uint64_t starts = host_->counters()->request_starts;
      const std::uint64_t cancelled = host_->counters()->cancelled_by_client;
      Connection c(port(), deadline(2000ms));
      ASSERT_TRUE(c.connect());
      ASSERT_TRUE(c.write(demo_call("slow", abortive ? "[30]" : "[0.3]")));
      const auto give_up = Clock::now() + deadline(2000ms);
      while (host_->counters()->request_starts == starts && Clock::now() < give_up) std::this_thread::yield();
      EXPECT_GT(host_->counters()->request_starts, starts) << "the call should have started";
      close_now(c, abortive);
      // The call ended (the 30 s one early), before the good one, whose answer came.
      EXPECT_TRUE(good_client_answered(port(), deadline(3000ms)));
      EXPECT_GE(host_->counters()->request_dones, dones + 1);
      EXPECT_EQ(host_->counters()->cancelled_by_client, cancelled + (abortive ? 1 : 0));
    }
    {  // mid-response: a large answer, read a little of it; the call is over, nothing is cancelled
      const std::uint64_t cancelled = host_->counters()->cancelled_by_client;
      Connection c(port(), deadline(10000ms));
      c.socket().open(tcp::v4());
      c.socket().set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
      ASSERT_TRUE(c.connect());
      ASSERT_TRUE(c.write(demo_call("magic", "[700]")));
      std::array<char, 1024> some;
      boost::system::error_code ec;
      c.socket().read_some(boost::asio::buffer(some), ec);  // blocks until the answer starts
      EXPECT_FALSE(ec);
      close_now(c, abortive);
      EXPECT_TRUE(good_client_answered(port()));
      EXPECT_EQ(host_->counters()->cancelled_by_client, cancelled);
      // The server let go of the call once the connection closed.
      const auto drained_by = Clock::now() + deadline(2000ms);
      while (host_->server().queue_status().calls > 0 && Clock::now() < drained_by) std::this_thread::yield();
      EXPECT_EQ(host_->server().queue_status().calls, 0u);
    }
  }
}

// Thousands of connections opened and left idle do not lock a good client
// out: the connection limit is far above them (or, where the descriptor
// limit is low, the idle ones make room at the limit).
TEST_F(HostileClientsTest, ThousandsOfIdleConnectionsDoNotLockOutAGoodClient) {
  std::size_t wanted = scaled(2000, 600);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // This process holds both ends of each connection.
  const rlim_t needed = 2 * wanted + 256;
  if (limit.rlim_cur < needed) {
    limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < needed) wanted = limit.rlim_cur > 856 ? (limit.rlim_cur - 256) / 2 : 0;
  if (wanted < 300) GTEST_SKIP() << "the descriptor limit allows too few connections";

  boost::asio::io_context io;
  std::vector<tcp::socket> idle;
  idle.reserve(wanted);
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port());
  for (std::size_t i = 0; i < wanted; ++i) {
    idle.emplace_back(io);
    boost::system::error_code ec;
    idle.back().connect(endpoint, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }
  EXPECT_TRUE(good_client_answered(port()));
  EXPECT_TRUE(good_client_answered(port()));
  idle.clear();
  EXPECT_TRUE(good_client_answered(port()));
}

// A flood of pipelined requests on one connection: every one is answered,
// in order, and other clients are served meanwhile.
TEST_F(HostileClientsTest, FloodOfPipelinedRequestsIsAnsweredInOrder) {
  const std::size_t count = scaled(1000, 100);
  std::string flood;
  for (std::size_t i = 0; i < count; ++i) flood += demo_call("echo", "[" + std::to_string(i) + "]");
  Connection c(port(), deadline(10000ms));
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.write(flood));
  EXPECT_TRUE(good_client_answered(port()));
  for (std::size_t i = 0; i < count; ++i) {
    const Reply reply = c.read_response();
    ASSERT_EQ(reply.outcome, Reply::answered) << "answer " << i << ": " << reply.error;
    ASSERT_EQ(reply.body, R"({"lhs":[{"kydata":[)" + std::to_string(i) + R"(],"kysize":[1,1],"kytype":"double"}]})");
  }
  EXPECT_TRUE(good_client_answered(port()));
}

// A client that half-closes after its request (as `nc -N` does) may still
// read: whatever its request ends with is written before the server
// closes, whether the body came whole, in chunks or after 100 Continue,
// and whether the host refuses the request, answers at once or takes a
// while. Every round of every case is answered.
struct HalfCloseCase {
  std::string name;
  std::string bytes;
  std::vector<unsigned> statuses;  // of the final answers, in order
  friend void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.name; }
};
class HalfClosedClientTest : public HostileClientsTest, public testing::WithParamInterface<HalfCloseCase> {};

std::string chunked_call(const std::string& function, const std::string& body) {
  std::ostringstream out;
  out << "POST /demo/" << function << " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      << "Transfer-Encoding: chunked\r\n\r\n5\r\n" << body.substr(0, 5) << "\r\n" << std::hex
      << body.size() - 5 << "\r\n" << body.substr(5) << "\r\n0\r\n\r\n";
  return out.str();
}

TEST_P(HalfClosedClientTest, GetsEveryAnswerBeforeTheServerCloses) {
  const HalfCloseCase& c = GetParam();
  const std::size_t rounds = scaled(20, 10);
  std::size_t answered = 0;
  for (std::size_t round = 0; round < rounds; ++round) {  // the end meets the server in different states
    Connection client(port(), deadline(5000ms));
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.write(c.bytes));
    client.half_close();
    std::string received;
    EXPECT_EQ(client.read_until_closed(&received), boost::asio::error::eof) << "round " << round;
    const auto parsed = kyzor::http_test::parse_responses(received);
    std::vector<unsigned> statuses;
    for (const auto& response : parsed.responses) {
      if (response.result_int() >= 200) statuses.push_back(response.result_int());
    }
    EXPECT_EQ(parsed.rest, "") << "round " << round;
    if (statuses == c.statuses) ++answered;
  }
  EXPECT_EQ(answered, rounds);
  EXPECT_TRUE(good_client_answered(port()));
}

const std::string slow_body = R"({"nargout":1,"rhs":[0.05]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, HalfClosedClientTest,
    testing::Values(
        HalfCloseCase{"RefusedOnTheHostThread", post_request("/demo/magic", R"({"nargout":1})"), {400}},
        HalfCloseCase{"Echo", demo_call("echo", "[[1,2,3]]"), {200}},
        HalfCloseCase{"SlowCall", post_request("/demo/slow", slow_body), {200}},
        HalfCloseCase{"SlowCallChunked", chunked_call("slow", slow_body), {200}},
        HalfCloseCase{"SlowCallAfterContinue",
                      "POST /demo/slow HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                      "Expect: 100-continue\r\nContent-Length: " +
                          std::to_string(slow_body.size()) + "\r\n\r\n" + slow_body,
                      {200}},
        HalfCloseCase{"Pipelined", demo_call("echo", "[1]") + demo_call("magic", "[3]") + demo_call("echo", "[2]"),
                      {200, 200, 200}},
        HalfCloseCase{"RefusedByTheService", "GET /demo/echo HTTP/1.1\r\nHost: localhost\r\n\r\n", {405}}),
    [](const auto& info) { return info.param.name; });

// An answer already going out when the client half-closes is finished.
TEST_F(HostileClientsTest, HalfCloseWhileTheAnswerGoesOutFinishesIt) {
  Connection c(port(), deadline(10000ms));
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.write(demo_call("magic", "[700]")));
  std::array<char, 1024> some;
  boost::system::error_code ec;
  const std::size_t first = c.socket().read_some(boost::asio::buffer(some), ec);
  ASSERT_FALSE(ec);
  c.half_close();
  std::string rest;
  EXPECT_TRUE(c.wait_closed(&rest));
  const auto parsed = kyzor::http_test::parse_responses(std::string(some.data(), first) + rest);
  ASSERT_EQ(parsed.responses.size(), 1u) << "the answer came whole";
  EXPECT_TRUE(parsed.responses[0].has_content_length());
  EXPECT_EQ(parsed.rest, "");
  EXPECT_TRUE(good_client_answered(port()));
}

}  // namespace
}  // namespace kyzor::reliability
