// Requests the broker serves itself (takes_local_request): what reaches the
// broker, how its answers and streams go out, and what the service still
// applies to them (the Host check, the body limit) or leaves off (CORS).
#include "orv/master/request_broker/LocalExchange.hpp"

#include "TestServer.hpp"
#include "kyzor/http_test/Connection.hpp"

#include <gtest/gtest.h>


#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orv::test {
namespace {

namespace http = boost::beast::http;
namespace http_test = kyzor::http_test;
namespace rb = orv::master::request_broker;
using kyzor::http_test::Connection;
using kyzor::http_test::post;

// Takes every target under /local/: "answer" echoes what it received,
// "stream" begins a stream and keeps the exchange for the test, "throw"
// throws.
class LocalBroker : public FakeBroker {
 public:
  // The prefix must stand at position 0, so "/c/f" stays an ordinary call. The method is ignored,
  // which is why an OPTIONS request for a local target also comes here.
  bool takes_local_request(std::string_view, std::string_view target) const override {
    return target.rfind("/local/", 0) == 0;
  }

  void serve_local_request(const boost::intrusive_ptr<rb::LocalExchange>& exchange) override {
    const rb::LocalRequest& request = exchange->request();
    if (request.target == "/local/throw") throw std::runtime_error("fault");
    if (request.target == "/local/stream" || request.target == "/local/heartbeat") {
      rb::StreamHeartbeat heartbeat;
      if (request.target == "/local/heartbeat") heartbeat = {std::chrono::milliseconds(30), ": beat\n\n"};
      exchange->begin_stream({200, "text/event-stream", {}, "Cache-Control: no-store\r\n"}, std::move(heartbeat));
      exchange->write("first\n");
      {
        std::lock_guard lock(mutex_);
        stream_ = exchange;
      }
      ++streams_begun;
      return;
    }
    exchange->answer({201, "text/plain",
                      request.method + " " + request.target + " [" + request.body + "] origin=" +
                          request.field("ORIGIN").value_or("none"),
                      "X-Local: yes\r\n"});
  }

  // Returns a counted pointer, so a test can go on using its exchange after a later stream has
  // replaced stream_.
  boost::intrusive_ptr<rb::LocalExchange> stream() {
    std::lock_guard lock(mutex_);
    return stream_;
  }

  std::atomic<int> streams_begun{0};

 private:
  std::mutex mutex_;
  boost::intrusive_ptr<rb::LocalExchange> stream_;
};

// Waits, at most 20 s, until `condition` holds; the service gives no event
// for a stream's end, so the test watches the exchange.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, so one that already holds succeeds without
  // waiting.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A chunk's size line is written in hexadecimal without a prefix, e.g. 255 as "ff".
std::string hex(std::size_t n) {
  std::ostringstream text;
  text << std::hex << n;
  return text.str();
}

class LocalRequestTest : public testing::Test {
 protected:
  // Each test calls this first, since server_ is null until then and port() is reached through it.
  void start(bool cors = false) { server_ = std::make_unique<TestServer>(broker_, orv::config::HttpSettings{}, cors); }
  void TearDown() override { server_.reset(); }

  http_test::Request get(const std::string& target) { return http_test::make_request(http::verb::get, target); }

  boost::intrusive_ptr<LocalBroker> broker_{new LocalBroker};
  std::unique_ptr<TestServer> server_;
};

// The broker's bounds are on the calls it holds: a local request with a
// body is served while the broker is busy or refuses calls.
TEST_F(LocalRequestTest, BusyBrokerStillServesItsOwnRequests) {
  broker_->busy_from = 0;
  broker_->refuse_code = rb::error_code::payload_too_large();
  start();
  auto client = Connection::open(server_->port());
  const auto local = client.exchange(post("/local/answer", "xyz", "application/json"));
  EXPECT_EQ(local.result_int(), 201) << local.body();
  EXPECT_EQ(client.exchange(post("/c/f", "abc")).result_int(), 413);
}

TEST_F(LocalRequestTest, BrokerAnswersWithoutCorsAndCallsStillGetIt) {
  start(/*cors=*/true);
  auto client = Connection::open(server_->port());
  auto request = post("/local/answer", "xyz", "application/json");
  request.set(http::field::origin, "http://elsewhere.example");
  const auto local = client.exchange(request);
  EXPECT_EQ(local.result_int(), 201);
  EXPECT_EQ(local.body(), "POST /local/answer [xyz] origin=http://elsewhere.example");
  EXPECT_EQ(local["X-Local"], "yes");
  EXPECT_EQ(local.count(http::field::access_control_allow_origin), 0u);
  EXPECT_TRUE(broker_->calls().empty());

  // The connection goes on; a call on it still carries the CORS header.
  const auto call = client.exchange(post("/c/f", "abc"));
  EXPECT_EQ(call.result_int(), 200);
  EXPECT_EQ(call[http::field::access_control_allow_origin], "*");
  // A preflight of a local target is the broker's to answer, not a CORS one.
  http_test::Request options(http::verb::options, "/local/answer", 11);
  // This request is built without the helpers, so it needs its own Host to get past the Host
  // check.
  options.set(http::field::host, "localhost");
  const auto preflight = client.exchange(options);
  EXPECT_EQ(preflight.result_int(), 201);
  EXPECT_EQ(preflight.count(http::field::access_control_allow_methods), 0u);
}

TEST_F(LocalRequestTest, HostCheckAndBodyLimitApply) {
  start();
  auto foreign = get("/local/answer");
  foreign.set(http::field::host, "attacker.example");
  EXPECT_EQ(Connection::open(server_->port()).exchange(foreign).result_int(), 403);

  const std::string large(rb::max_local_body_bytes + 1, 'x');
  EXPECT_EQ(Connection::open(server_->port()).exchange(post("/local/answer", large)).result_int(), 413);
  // A chunked request declares no total length, so the limit has to be applied to the bytes as
  // they are read, not to a Content-Length.
  const std::string chunked = "POST /local/answer HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              hex(large.size()) + "\r\n" + large + "\r\n0\r\n\r\n";
  EXPECT_EQ(http_test::parse_responses(http_test::raw_exchange(server_->port(), chunked)).statuses(),
            std::vector<unsigned>{413});

  const std::string at_limit(rb::max_local_body_bytes, 'y');
  const auto response = Connection::open(server_->port()).exchange(post("/local/answer", at_limit));
  EXPECT_EQ(response.result_int(), 201);
  // The echo's fixed text is 33 bytes, so the size shows that the whole body arrived.
  EXPECT_EQ(response.body().size(), std::string("POST /local/answer [] origin=none").size() + at_limit.size());
}

TEST_F(LocalRequestTest, WhatTheBrokerThrowsIsAnswered500) {
  start();
  const auto response = Connection::open(server_->port()).exchange(get("/local/throw"));
  EXPECT_EQ(response.result_int(), 500);
  // The exception's own text, "fault", does not reach the client.
  EXPECT_EQ(response.body(), "unknown_error: unknown error\n");
}

TEST_F(LocalRequestTest, StreamCarriesWritesUntilEndThenCloses) {
  start(/*cors=*/true);
  auto client = Connection::open(server_->port());
  client.send(get("/local/stream"));
  ASSERT_TRUE(eventually([&] { return broker_->streams_begun == 1; }));
  const auto exchange = broker_->stream();

  std::string text = client.read_until("first\n");
  // The client can read the bytes before the write's completion releases them.
  ASSERT_TRUE(eventually([&] { return exchange->queued_bytes() == 0; }));
  exchange->write("second\n");
  // "second\n" is 7 bytes: the count is 7 while they wait and 0 once they are sent. Without the
  // wait above, the 6 bytes of "first\n" could still be counted, giving 13.
  EXPECT_EQ(exchange->queued_bytes() <= 7, true);
  // Ending does not drop what is queued; "second\n" must still arrive, while the write after it is
  // refused.
  exchange->end();
  EXPECT_FALSE(exchange->write("after end\n"));
  std::string rest;
  EXPECT_EQ(client.read_until_closed(&rest), boost::asio::error::eof);
  text += rest;
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos);
  // With no length given, the close of the connection marks the end of the body.
  EXPECT_EQ(text.find("Content-Length"), std::string::npos);
  EXPECT_EQ(text.find("Access-Control"), std::string::npos);
  // Skipping the 4 bytes of the blank line leaves the raw body, which also shows that no chunk
  // framing was added.
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "first\nsecond\n");
  EXPECT_TRUE(eventually([&] { return exchange->ended(); }));
  EXPECT_EQ(exchange->queued_bytes(), 0u);
}

// A quiet stream with a heartbeat gets it again and again, between the
// broker's writes as before them; the broker's bytes go out as ever.
TEST_F(LocalRequestTest, AQuietStreamGetsItsHeartbeat) {
  start();
  auto client = Connection::open(server_->port(), std::chrono::milliseconds(5000));
  client.send(get("/local/heartbeat"));
  ASSERT_TRUE(eventually([&] { return broker_->streams_begun == 1; }));
  const auto exchange = broker_->stream();
  EXPECT_NE(client.read_until(": beat\n\n").find("first\n"), std::string::npos);
  EXPECT_EQ(client.read_until(": beat\n\n"), ": beat\n\n");
  exchange->write("second\n");
  EXPECT_NE(client.read_until("second\n").find("second\n"), std::string::npos);
  EXPECT_EQ(client.read_until(": beat\n\n"), ": beat\n\n");
  exchange->end();
  std::string rest;
  EXPECT_EQ(client.read_until_closed(&rest), boost::asio::error::eof);
  EXPECT_TRUE(eventually([&] { return exchange->ended(); }));
}

TEST_F(LocalRequestTest, StreamEndsWhenTheClientGoesOrTheServiceStops) {
  start();
  {
    // The inner scope destroys the connection at its closing brace, which is how the client goes
    // away mid-stream.
    auto client = Connection::open(server_->port());
    client.send(get("/local/stream"));
    ASSERT_TRUE(eventually([&] { return broker_->streams_begun == 1; }));
  }
  const auto gone = broker_->stream();
  EXPECT_TRUE(eventually([&] { return gone->ended(); }));
  EXPECT_FALSE(gone->write("nobody reads this\n"));

  auto client = Connection::open(server_->port());
  client.send(get("/local/stream"));
  // The count runs over both streams, so 2 means that stream() now returns the second exchange,
  // not the one already ended.
  ASSERT_TRUE(eventually([&] { return broker_->streams_begun == 2; }));
  const auto open = broker_->stream();
  client.read_until("first\n");
  server_->stop();  // returns although the stream never ended by itself
  // Checked without polling: the stream must have ended by the time stop() returns.
  EXPECT_TRUE(open->ended());
  EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace orv::test
