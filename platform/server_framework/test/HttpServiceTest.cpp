// The HTTP service end to end: a real server on 127.0.0.1 port 0, a fake
// broker, and synchronous clients.
#include "orv/master/make_http_service.hpp"

#include "RecordingSink.hpp"
#include "TestServer.hpp"
#include "kyzor/http_test/Connection.hpp"
#include "orv/logging/scoped_sink_activation.hpp"
#include "orv/master/request_broker/error_code.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <thread>
#include <optional>
#include <string>

namespace {

namespace http = boost::beast::http;
namespace http_test = kyzor::http_test;
using kyzor::http_test::Connection;
using kyzor::http_test::post;
using orv::test::Answer;
using orv::test::FakeBroker;
using orv::test::TestServer;
using wc = orv::worker_protocol::error_code;
using bc = orv::master::request_broker::error_code;

class HttpServiceTest : public testing::Test {
 protected:
  void start(orv::config::HttpSettings settings = {}, bool cors = false,
             std::shared_ptr<orv::logging::logger> logger = nullptr) {
    server_ = std::make_unique<TestServer>(broker_, settings, cors, logger);
  }
  void TearDown() override { server_.reset(); }
  // Every call is answered with 16 MiB, past a bound of 1 MiB on the
  // answers held.
  void start_with_answers_past_the_bound(std::chrono::milliseconds idle_before_eviction) {
    broker_->answer = Answer::sized;
    broker_->answer_bytes = 16 * 1024 * 1024;
    orv::config::HttpSettings settings;
    settings.max_answer_bytes = 1024 * 1024;
    settings.idle_before_eviction = idle_before_eviction;
    start(settings);
  }

  boost::intrusive_ptr<FakeBroker> broker_{new FakeBroker};
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpServiceTest, CallReachesBrokerWithDecodedNamesAndContentType) {
  start();
  auto client = Connection::open(server_->port());
  // %20 decodes to a space and %C3%BC to the two UTF-8 bytes of a single letter.
  const auto response = client.exchange(post("/my%20comp/f%C3%BCn", "abc", "application/x-google-protobuf"));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "echo:abc");
  EXPECT_EQ(response[http::field::content_type], "application/x-google-protobuf");

  // Same connection (keep-alive), no Content-Type at all.
  const auto second = client.exchange(post("/c/f", "", ""));
  EXPECT_EQ(second.result_int(), 200);

  const auto calls = broker_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The broker gets the component as UTF-16 text but the function as UTF-8 bytes, so the two
  // expectations use different literals.
  EXPECT_EQ(calls[0].component, u"my comp");
  EXPECT_EQ(calls[0].function, "f\xC3\xBCn");
  EXPECT_EQ(calls[0].length, 3u);
  EXPECT_EQ(calls[0].content_type, "application/x-google-protobuf");
  // A missing Content-Type reaches the broker as an empty string.
  EXPECT_EQ(calls[1].content_type, "");
  EXPECT_EQ(calls[1].length, 0u);
  // Work ids differ even between two requests of the same connection.
  EXPECT_NE(calls[0].work_id, calls[1].work_id);
}

TEST_F(HttpServiceTest, NonCallPathsAnswer404AndOtherMethods405) {
  start();
  auto client = Connection::open(server_->port());
  // The targets are sent one after another through the same client with empty bodies, so a refusal
  // must leave the connection usable for the next one.
  for (const std::string target : {"/", "/only", "/a/b/c", "/a/%zz", "/a/b/"}) {
    const auto response = client.exchange(post(target, ""));
    EXPECT_EQ(response.result_int(), 404) << target;
    EXPECT_NE(response.body().find("not_found"), std::string::npos);
  }
  http_test::Request get(http::verb::get, "/c/f", 11);
  get.set(http::field::host, "localhost");
  const auto response = client.exchange(get);
  EXPECT_EQ(response.result_int(), 405);
  // HTTP requires a 405 answer to name the methods that are taken.
  EXPECT_EQ(response[http::field::allow], "POST");
  EXPECT_TRUE(broker_->calls().empty());
}

TEST_F(HttpServiceTest, BodyOverTheLimitAnswers413BeforeItIsRead) {
  // The announced length of 11 is one byte past this limit. The chunked request further down
  // announces no length: its first 6 bytes still fit, and the second chunk, which makes 12, goes
  // past the limit.
  broker_->size_limit = 10;
  start();
  // The body is announced with 100-continue but never sent: the 413 must
  // come without waiting for it.
  const std::string reply = http_test::raw_exchange(
      server_->port(), "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  const auto parsed = http_test::parse_responses(reply);
  ASSERT_EQ(parsed.statuses().size(), 1u) << reply;
  EXPECT_EQ(parsed.statuses()[0], 413u);
  EXPECT_TRUE(broker_->calls().empty());
  // A chunked body that grows past the limit is refused too.
  const std::string chunked = http_test::raw_exchange(
      server_->port(),
      "POST /c/f HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n6\r\n123456\r\n0\r\n\r\n");
  EXPECT_EQ(http_test::parse_responses(chunked).statuses(), std::vector<unsigned>{413});
  EXPECT_TRUE(broker_->calls().empty());
}

// A broker that is too busy has the request refused before any body byte is
// read: 503 with Retry-After; the broker never sees it. A refused request
// without a body leaves the connection open.
TEST_F(HttpServiceTest, BusyBrokerHasRequestsAnswered503WithRetryAfterBeforeTheirBody) {
  broker_->busy_from = 11;
  start();
  // The body is announced with 100-continue but never sent.
  const std::string announced = http_test::raw_exchange(
      server_->port(), "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  const auto parsed = http_test::parse_responses(announced);
  ASSERT_EQ(parsed.statuses(), std::vector<unsigned>{503}) << announced;
  EXPECT_EQ(parsed.bodies()[0], "service_busy: 11 bytes reach the test's bound\n");
  EXPECT_NE(announced.find("\r\nRetry-After: 1\r\nKyzor-Retry-Safe: 1\r\n"), std::string::npos) << announced;
  EXPECT_NE(announced.find("\r\nConnection: close\r\n"), std::string::npos) << announced;
  // A chunked body is refused as soon as what has arrived reaches the bound,
  // without its end.
  const std::string chunked = http_test::raw_exchange(
      server_->port(), "POST /c/f HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n6\r\n123456\r\n");
  EXPECT_EQ(http_test::parse_responses(chunked).statuses(), std::vector<unsigned>{503}) << chunked;
  EXPECT_TRUE(broker_->calls().empty());

  auto client = Connection::open(server_->port());
  EXPECT_EQ(client.exchange(post("/c/f", "12345")).body(), "echo:12345");
  broker_->busy_from = 0;
  const auto refused = client.exchange(post("/c/f", ""));
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused[http::field::retry_after], "1");
  EXPECT_TRUE(refused.keep_alive());
  broker_->busy_from = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(client.exchange(post("/c/f", "again")).body(), "echo:again");
  EXPECT_EQ(broker_->calls().size(), 2u);
}

// A client (or a proxy buffering the request, as nginx does by default)
// that sends its whole body before it reads gets the early answer: the
// rest of the announced body is read and dropped before the connection
// closes, however much more than the linger's 1 MiB it is. A body over the
// body limit is not waited for, nor is a client too slow with its rest.
struct EarlyAnswerCase {
  std::string name;
  enum { busy, refused_for_good } why;
  unsigned status;
  std::string first_line;
};
void PrintTo(const EarlyAnswerCase& c, std::ostream* os) { *os << c.name; }
class EarlyAnswerTest : public HttpServiceTest, public testing::WithParamInterface<EarlyAnswerCase> {};

TEST_P(EarlyAnswerTest, ReachesAClientThatSendsItsWholeBodyFirst) {
  const EarlyAnswerCase& c = GetParam();
  broker_->size_limit = 64 * 1024 * 1024;
  broker_->busy_from = 0;
  if (c.why == EarlyAnswerCase::refused_for_good) broker_->refuse_code = bc::payload_too_large();
  start();
  const std::string body(16 * 1024 * 1024, 'b');
  Connection client = Connection::open(server_->port());
  ASSERT_TRUE(client.write("POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body))
      << "the server stopped reading the body";
  const http_test::Reply reply = client.read_response();
  ASSERT_EQ(reply.outcome, http_test::Reply::answered) << reply.error;
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body.substr(0, reply.body.find('\n')), c.first_line);
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_TRUE(client.wait_closed()) << "closed once the body has come";
  EXPECT_TRUE(broker_->calls().empty());
}
INSTANTIATE_TEST_SUITE_P(Cases, EarlyAnswerTest, testing::Values(
    EarlyAnswerCase{"Busy", EarlyAnswerCase::busy, 503, "service_busy: 16777216 bytes reach the test's bound"},
    EarlyAnswerCase{"RefusedForGood", EarlyAnswerCase::refused_for_good, 413,
                    "payload_too_large: the body exceeds the size limit"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpServiceTest, AnEarlyAnswerWaitsNeitherForABodyOverTheLimitNorForASlowOne) {
  broker_->size_limit = 1024;
  broker_->busy_from = 0;
  orv::config::HttpSettings settings;
  settings.min_rate_grace = std::chrono::milliseconds(300);
  settings.min_bytes_per_second = 64 * 1024;
  start(settings);
  // Over the limit: answered, then at most the linger's 1 MiB is read.
  Connection over = Connection::open(server_->port());
  ASSERT_TRUE(over.write("POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000000\r\n\r\n"));
  EXPECT_EQ(over.read_response().status, 413u);
  EXPECT_FALSE(over.write(std::string(8 * 1024 * 1024, 'o'))) << "the body over the limit was read";
  // Within the limit but slower than the minimum rate: answered at once,
  // then closed after the grace (the client's writes fail), not read on.
  Connection slow = Connection::open(server_->port());
  ASSERT_TRUE(slow.write("POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n"));
  EXPECT_EQ(slow.read_response().status, 503u);
  const auto answered = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (sent < 1000 && std::chrono::steady_clock::now() - answered < std::chrono::seconds(5)) {
    boost::system::error_code ec;
    boost::asio::write(slow.socket(), boost::asio::buffer("0123456789", 10), ec);
    if (ec) break;
    sent += 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client's pace
  }
  EXPECT_LT(sent, 1000u) << "the slow body was read to its end";
  EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(3));
}

// At the limit, a connection answered early whose rest of a body is still
// due ranks as a body under way: it makes room for a new client rather than
// hold its place until the minimum rate cuts it.
TEST_F(HttpServiceTest, AtTheLimitAnAnsweredBodyStillDueMakesRoom) {
  broker_->busy_from = 1000;
  orv::config::HttpSettings settings;
  settings.max_connections = 1;
  settings.min_rate_grace = std::chrono::seconds(20);
  start(settings);
  auto refused = Connection::open(server_->port());
  ASSERT_TRUE(refused.write("POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n"));
  EXPECT_EQ(refused.read_response().status, 503u);  // its body is due, and never comes
  auto client = Connection::open(server_->port(), std::chrono::milliseconds(5000));
  EXPECT_EQ(client.exchange(post("/c/f", "1")).body(), "echo:1");
  EXPECT_TRUE(refused.closed_by_server());
}

// A request the broker refuses for good before its body is read (no such
// component, a body that can never fit) is answered with the broker's code
// and reason, not as busy, a chunked one at its header; the broker is asked
// with the decoded names.
TEST_F(HttpServiceTest, BrokerRefusesForGoodBeforeTheBodyIsRead) {
  broker_->busy_from = 0;  // also busy: the definitive refusal comes first
  broker_->refuse_code = bc::payload_too_large();
  broker_->reason = "A body of 11 bytes can never fit the test's bound.";
  start();
  const std::string announced = http_test::raw_exchange(
      server_->port(), "POST /c%2Fx/f%20g HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\n");
  const auto parsed = http_test::parse_responses(announced);
  ASSERT_EQ(parsed.statuses(), std::vector<unsigned>{413}) << announced;
  EXPECT_EQ(parsed.bodies()[0],
            "payload_too_large: the body exceeds the size limit\nA body of 11 bytes can never fit the test's bound.\n");
  EXPECT_EQ(announced.find("Retry-After"), std::string::npos) << announced;
  EXPECT_EQ(broker_->asked_busy(), std::make_pair(std::string("c/x"), std::string("f g")));

  broker_->refuse_code = bc::component_not_found();
  broker_->reason.clear();
  const std::string chunked = http_test::raw_exchange(
      server_->port(), "POST /c/f HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
  const auto chunked_parsed = http_test::parse_responses(chunked);
  ASSERT_EQ(chunked_parsed.statuses(), std::vector<unsigned>{404}) << chunked;
  EXPECT_EQ(chunked_parsed.bodies()[0], "component_not_found: component not found\n");
  EXPECT_TRUE(broker_->calls().empty());
}

// A broker that admits its calls in start_request_impl refuses there with
// service_busy: the busy answer, its reason completing the leading line,
// with Retry-After; the same when a request answers so.
TEST_F(HttpServiceTest, ServiceBusyFromTheBrokerIsTheBusyAnswer) {
  broker_->throw_code = bc::service_busy();
  broker_->reason = "the test holds 3 calls\nat most 3";
  start();
  const auto thrown = Connection::open(server_->port()).exchange(post("/c/f", "x"));
  EXPECT_EQ(thrown.result_int(), 503);
  EXPECT_EQ(thrown.body(), "service_busy: the test holds 3 calls\nat most 3\n");
  EXPECT_EQ(thrown[http::field::retry_after], "1");
  EXPECT_EQ(thrown["Kyzor-Retry-Safe"], "1");

  broker_->throw_code.reset();
  broker_->reason.clear();
  broker_->answer = Answer::error;
  broker_->answer_error = bc::service_busy();
  const auto answered = Connection::open(server_->port()).exchange(post("/c/f", "y"));
  EXPECT_EQ(answered.result_int(), 503);
  EXPECT_EQ(answered.body(), "service_busy: the server cannot take the request now\n");
  EXPECT_EQ(answered[http::field::retry_after], "1");
  EXPECT_EQ(answered["Kyzor-Retry-Safe"], "1");
}

struct FailureCase {
  std::string name;
  // The route by which the code reaches the service: thrown out of the broker call, handed to the
  // handler, or handed over in place of a response. Each route must end in a status and a named
  // body.
  enum { thrown, given_to_handler, given_to_response } where;
  boost::system::error_code code;
  unsigned status;
  std::string body_prefix;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};
// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring in beside the one from HttpServiceTest.
class FailureStatusTest : public HttpServiceTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureStatusTest, BecomesStatusWithNamedBody) {
  const FailureCase& c = GetParam();
  switch (c.where) {
    case FailureCase::thrown: broker_->throw_code = c.code; break;
    case FailureCase::given_to_handler: broker_->handler_code = c.code; break;
    case FailureCase::given_to_response:
      broker_->answer = Answer::error;
      broker_->answer_error = c.code;
      break;
  }
  start();
  auto client = Connection::open(server_->port());
  const auto response = client.exchange(post("/c/f", "{}"));
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(response[http::field::content_type], "text/plain");
  EXPECT_EQ(response.body().rfind(c.body_prefix, 0), 0u) << response.body();
}
INSTANTIATE_TEST_SUITE_P(Cases, FailureStatusTest, testing::Values(
    FailureCase{"ThrownComponentNotFound", FailureCase::thrown, bc::component_not_found(), 404, "component_not_found"},
    FailureCase{"ThrownWorkTypeError", FailureCase::thrown, wc::work_type_error(), 404, "work_type_error"},
    FailureCase{"ThrownUnknownError", FailureCase::thrown, wc::unknown_error(), 500, "unknown_error"},
    FailureCase{"ThrownPayloadTooLarge", FailureCase::thrown, bc::payload_too_large(), 413,
                "payload_too_large: the body exceeds the size limit\n"},
    FailureCase{"ThrownServiceBusy", FailureCase::thrown, bc::service_busy(), 503, "service_busy: "},
    FailureCase{"HandlerInvalidRhs", FailureCase::given_to_handler, wc::invalid_rhs(), 400, "invalid_rhs"},
    FailureCase{"ResponseInvalidJson", FailureCase::given_to_response, wc::invalid_json(), 400, "invalid_json"},
    FailureCase{"ResponseNoNargout", FailureCase::given_to_response, wc::no_nargout(), 400, "no_nargout"},
    FailureCase{"ResponseReturnTypeNotSupported", FailureCase::given_to_response, wc::return_type_not_supported(), 500,
                "return_type_not_supported"},
    FailureCase{"ResponseSerializationError", FailureCase::given_to_response, bc::serialization_error(), 500,
                "serialization_error"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpServiceTest, ComponentNotFoundExceptionAnswers404) {
  // Here the ComponentNotFound route is switched on by a flag of its own instead of a code in
  // throw_code.
  broker_->throw_component_not_found = true;
  start();
  auto client = Connection::open(server_->port());
  EXPECT_EQ(client.exchange(post("/missing/f", "")).result_int(), 404);
  // The connection stays usable: the body was empty.
  broker_->throw_component_not_found = false;
  EXPECT_EQ(client.exchange(post("/c/f", "x")).body(), "echo:x");
}

TEST_F(HttpServiceTest, ChunkedBodyIsCollectedBeforeTheBrokerIsCalled) {
  start();
  // The data of the two chunks is 3 + 4 = 7 bytes. The extension "name=value" and the trailer line
  // belong to the framing and must not show up in the body. The broker is told the length 7, which
  // is known only after the last chunk has come.
  const std::string reply = http_test::raw_exchange(
      server_->port(),
      "POST /c/f HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n4;name=value\r\ndefg\r\n0\r\nTrailer: x\r\n\r\n");
  const auto parsed = http_test::parse_responses(reply);
  ASSERT_EQ(parsed.statuses(), std::vector<unsigned>{200}) << reply;
  EXPECT_EQ(parsed.bodies()[0], "echo:abcdefg");
  ASSERT_EQ(broker_->calls().size(), 1u);
  EXPECT_EQ(broker_->calls()[0].length, 7u);
}

// A chunked body is collected in blocks and handed on one block at a time,
// each released once taken: it arrives whole and in order.
TEST_F(HttpServiceTest, LargeChunkedBodyArrivesWholeInBlocks) {
  broker_->size_limit = 8 * 1024 * 1024;
  start();
  // Two full blocks of 1 MiB and a rest of 1000 bytes, which gives the three pieces expected
  // below.
  std::string body(2 * 1024 * 1024 + 1000, '\0');
  // The multiplication and remainder bind before the addition, so the letters repeat every 26
  // bytes. A block of 1 MiB is no multiple of 26, so blocks delivered in the wrong order would
  // change the text.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  std::string request = "POST /c/f HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t chunk = 300 * 1000;  // not a divisor of the block size
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    // Six chunks of 300,000 bytes make 1,800,000, and the seventh carries the remaining 298,152.
    const std::size_t n = std::min(chunk, body.size() - at);
    char size_line[32];
    // Chunk sizes are written in hexadecimal: 300,000 goes out as 493e0.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    request += size_line + body.substr(at, n) + "\r\n";
  }
  request += "0\r\n\r\n";
  auto client = Connection::open(server_->port());
  boost::asio::write(client.socket(), boost::asio::buffer(request));
  const auto response = client.receive();
  ASSERT_EQ(response.result_int(), 200);
  // The 5 extra bytes are the prefix "echo:".
  EXPECT_EQ(response.body().size(), body.size() + 5);
  EXPECT_EQ(broker_->body(), body);
  ASSERT_EQ(broker_->calls().size(), 1u);
  EXPECT_EQ(broker_->calls()[0].length, body.size());
  const auto sizes = broker_->chunk_sizes();
  EXPECT_EQ(sizes.size(), 3u);
  for (std::size_t size : sizes) EXPECT_LE(size, 1024u * 1024u);
  // The connection goes on.
  EXPECT_EQ(client.exchange(post("/c/f", "x")).body(), "echo:x");
}

TEST_F(HttpServiceTest, LargeBodyArrivesInPiecesEachTakenBeforeTheNext) {
  broker_->size_limit = 8 * 1024 * 1024;
  start();
  // With a Content-Length the sizes of the pieces are left open: the test asks for more than one
  // piece and for no empty one. The odd 17 bytes keep the end of the body off a round boundary.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto client = Connection::open(server_->port());
  const auto response = client.exchange(post("/c/f", body, "application/octet-stream"));
  ASSERT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body().size(), body.size() + 5);
  // Comparing the joined pieces with what was sent shows lost, repeated or swapped pieces, which
  // the sizes alone would not.
  EXPECT_EQ(broker_->body(), body);
  const auto sizes = broker_->chunk_sizes();
  EXPECT_GT(sizes.size(), 1u);
  for (std::size_t size : sizes) EXPECT_GT(size, 0u);
  EXPECT_EQ(broker_->calls()[0].length, body.size());
}

TEST_F(HttpServiceTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  auto client = Connection::open(server_->port());
  // The head goes out alone, so the server has to speak first. One that waited for the 5 body
  // bytes before answering would leave both sides waiting.
  ASSERT_TRUE(
      client.write("POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.write("hello"));
  const auto response = client.receive();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "echo:hello");
}

TEST_F(HttpServiceTest, PipelinedRequestsAreAnsweredInOrder) {
  broker_->answer = Answer::echo_from_thread;  // answers race; order must not
  start();
  std::string bytes;
  // The five requests go out together without waiting for any answer. Each body is its own index,
  // so an answer in the wrong place shows up as a wrong digit.
  for (int i = 0; i < 5; ++i) {
    const std::string body = std::to_string(i);
    bytes += "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n";
    // The last request asks for the close, which ends the reading in raw_exchange; an earlier one
    // would cut off the requests behind it.
    if (i == 4) bytes += "Connection: close\r\n";
    bytes += "\r\n" + body;
  }
  const auto parsed = http_test::parse_responses(http_test::raw_exchange(server_->port(), bytes));
  // Nothing may follow the fifth answer, so a response written twice would be noticed here.
  EXPECT_EQ(parsed.rest, "");
  ASSERT_EQ(parsed.bodies().size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(parsed.bodies()[i], "echo:" + std::to_string(i));
}

TEST_F(HttpServiceTest, RequestPipelinedBehindALargeBodyIsServedIntact) {
  broker_->size_limit = 8 * 1024 * 1024;
  start();
  // The 3 bytes past 1 MiB let the body end in the middle of a read, with the next request
  // directly behind it. Bytes read beyond the body must be kept, or the second request would lose
  // its beginning.
  std::string body(1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::string bytes = "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body +
                            "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n"
                            "Connection: close\r\n\r\nz";
  const auto parsed = http_test::parse_responses(http_test::raw_exchange(server_->port(), bytes));
  EXPECT_EQ(parsed.rest, "");
  ASSERT_EQ(parsed.bodies().size(), 2u);
  // EXPECT_TRUE prints the size on failure, where EXPECT_EQ would print two strings of a megabyte
  // each.
  EXPECT_TRUE(parsed.bodies()[0] == "echo:" + body) << parsed.bodies()[0].size();
  EXPECT_EQ(parsed.bodies()[1], "echo:z");
}

TEST_F(HttpServiceTest, ResponseHandlerCalledFromAnotherThreadKeepsTheConnection) {
  broker_->answer = Answer::echo_from_thread;
  start();
  auto client = Connection::open(server_->port());
  // The second exchange relies on the first answer, though given from another thread, having left
  // the connection in a state to read again.
  EXPECT_EQ(client.exchange(post("/c/f", "one")).body(), "echo:one");
  EXPECT_EQ(client.exchange(post("/c/f", "two")).body(), "echo:two");
}

// The only connection waits briefly on the I/O thread for an answer from
// another thread; with a second connection open it does not. Either way
// every answer is written once, in order.
struct ConnectionsCase {
  const char* name;
  bool second_connection;
  friend void PrintTo(const ConnectionsCase& c, std::ostream* os) { *os << c.name; }
};

class AnswerFromThreadTest : public HttpServiceTest, public testing::WithParamInterface<ConnectionsCase> {};

TEST_P(AnswerFromThreadTest, EveryAnswerIsWrittenOnceInOrder) {
  broker_->answer = Answer::echo_from_thread;
  start();
  auto client = Connection::open(server_->port());
  // Empty in the case with one connection, so that no second one is open at any time during the
  // loop.
  std::optional<Connection> other;
  if (GetParam().second_connection) {
    other.emplace(Connection::open(server_->port()));
    EXPECT_EQ(other->exchange(post("/c/f", "first")).body(), "echo:first");  // accepted, then idle
  }
  // Twenty rounds give the waiting I/O thread and the answering thread repeated chances to meet in
  // a different order. The body changes each round, so an answer written twice would appear as a
  // mismatch in the round after.
  for (int i = 0; i < 20; ++i) {
    const std::string body = "call" + std::to_string(i);
    EXPECT_EQ(client.exchange(post("/c/f", body)).body(), "echo:" + body);
  }
  if (other) {
    EXPECT_EQ(other->exchange(post("/c/f", "other")).body(), "echo:other");
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, AnswerFromThreadTest,
                         testing::Values(ConnectionsCase{"one", false}, ConnectionsCase{"two", true}),
                         [](const testing::TestParamInfo<ConnectionsCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(HttpServiceTest, PortZeroReportsThePortListenedOn) {
  start();
  EXPECT_NE(server_->port(), 0);
  EXPECT_EQ(server_->environment().http_port(), server_->port());
}

TEST_F(HttpServiceTest, PortInUseFailsMakeHttpService) {
  start();
  // This io_service is never run, so the failure has to come out of the make_http_service call
  // itself and not from a handler later on.
  boost::asio::io_service io;
  orv::service::io_service_context context(io, orv::logging::logger(), "second");
  orv::master::ServerEnvironment environment;
  orv::config::HttpSettings settings;
  settings.port = server_->port();
  // A try block instead of EXPECT_THROW, because the code inside the exception is checked as well.
  try {
    orv::master::make_http_service(settings, boost::none, environment, json::Value(), context,
                                   boost::intrusive_ptr<FakeBroker>(new FakeBroker), {}, {},
                                   orv::master::front_end::request_forwarding_policy::serve_locally);
    ADD_FAILURE() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
  }
  // The environment gets a port from a service that listens; after the failed call it still has
  // none.
  EXPECT_FALSE(environment.http_port());
}

TEST_F(HttpServiceTest, CorsHeadersAndPreflightWhenAllowed) {
  start({}, /*cors=*/true);
  auto client = Connection::open(server_->port());
  const auto response = client.exchange(post("/c/f", "x"));
  EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
  // A preflight is the OPTIONS request by which a browser asks for permission before it sends a
  // cross-origin POST. The service answers it by itself, so the broker's count stays at the one
  // call made above.
  http_test::Request preflight(http::verb::options, "/c/f", 11);
  preflight.set(http::field::host, "localhost");
  preflight.set(http::field::origin, "http://page.example");
  preflight.set(http::field::access_control_request_method, "POST");
  preflight.set(http::field::access_control_request_headers, "content-type");
  const auto answer = client.exchange(preflight);
  EXPECT_EQ(answer.result_int(), 204);
  EXPECT_EQ(answer[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(answer[http::field::access_control_allow_methods], "POST, OPTIONS");
  EXPECT_EQ(answer[http::field::access_control_allow_headers], "content-type");
  EXPECT_EQ(broker_->calls().size(), 1u);  // the preflight does not reach the broker
  // Errors carry the header too.
  EXPECT_EQ(client.exchange(post("/nowhere", ""))[http::field::access_control_allow_origin], "*");
}

TEST_F(HttpServiceTest, NoCorsHeadersWithoutSettings) {
  start();
  auto client = Connection::open(server_->port());
  const auto response = client.exchange(post("/c/f", "x"));
  EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u);
  http_test::Request preflight(http::verb::options, "/c/f", 11);
  preflight.set(http::field::host, "localhost");
  const auto answer = client.exchange(preflight);
  // Without the CORS setting, OPTIONS is treated like any other method that is not POST.
  EXPECT_EQ(answer.result_int(), 405);
  EXPECT_EQ(answer.count(http::field::access_control_allow_origin), 0u);
}

TEST_F(HttpServiceTest, ForeignHostIsRefusedOnLoopback) {
  start();
  auto client = Connection::open(server_->port());
  auto request = post("/c/f", "x");
  request.set(http::field::host, "attacker.example:" + std::to_string(server_->port()));
  const auto refused = client.exchange(request);
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), "forbidden: this Host is not served here\nThe Host \"attacker.example:" +
                                std::to_string(server_->port()) +
                                "\" is not served here: this server serves loopback names (localhost, 127.0.0.1, "
                                "[::1]) only.\n");
  request.set(http::field::host, "localhost:" + std::to_string(server_->port()));
  EXPECT_EQ(Connection::open(server_->port()).exchange(request).result_int(), 200);
  EXPECT_EQ(broker_->calls().size(), 1u);
}

// The listening address and the Host check, as the settings choose them.
class ListenAddressTest : public HttpServiceTest {
 protected:
  // Settings for listening on every IPv4 interface. An empty list switches the Host check off, and
  // a list with entries switches it on.
  static orv::config::HttpSettings widened(std::vector<std::string> allowed_hosts) {
    orv::config::HttpSettings settings;
    settings.address = "0.0.0.0";
    // This must come before the next line, which moves the list away and leaves nothing dependable
    // to ask for empty().
    settings.check_host = !allowed_hosts.empty();
    settings.allowed_hosts = std::move(allowed_hosts);
    return settings;
  }
  // Each call opens a connection of its own, so a refusal cannot affect the next host tried.
  unsigned status_for_host(const std::string& host) {
    auto request = post("/c/f", "x");
    request.set(http::field::host, host);
    return Connection::open(server_->port()).exchange(request).result_int();
  }
};

TEST_F(ListenAddressTest, WidenedAddressWithoutAllowedHostsTakesAnyHost) {
  start(widened({}));
  EXPECT_EQ(status_for_host("anything.example"), 200u);
}

TEST_F(ListenAddressTest, WidenedAddressChecksAllowedHosts) {
  start(widened({"good.example", "other.example"}));
  EXPECT_EQ(status_for_host("good.example:1234"), 200u);
  // The name is not in the list: loopback names are accepted in addition to the listed ones.
  EXPECT_EQ(status_for_host("localhost"), 200u);
  EXPECT_EQ(status_for_host("evil.example"), 403u);
}

// On loopback too the allowed names are served (a proxy in front passes
// the browser's name on), and the refusal words the rule as the settings
// give it.
TEST_F(ListenAddressTest, LoopbackAddressServesAllowedHostsAndSaysTheRule) {
  orv::config::HttpSettings settings;
  settings.allowed_hosts = {"kyzor.test"};
  settings.host_rule = "loopback names and the test's (kyzor.test)";
  start(settings);
  EXPECT_EQ(status_for_host("kyzor.test"), 200u);
  EXPECT_EQ(status_for_host("127.0.0.1"), 200u);
  auto request = post("/c/f", "x");
  request.set(http::field::host, "evil.example");
  const auto refused = Connection::open(server_->port()).exchange(request);
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(),
            "forbidden: this Host is not served here\nThe Host \"evil.example\" is not served here: this server "
            "serves loopback names and the test's (kyzor.test).\n");
}

TEST_F(ListenAddressTest, UnparsableAddressFailsMakeHttpService) {
  orv::config::HttpSettings settings;
  settings.address = "not-an-address";
  // An address that cannot be parsed is reported as a bad argument, unlike a port in use, which
  // comes out as a system_error.
  EXPECT_THROW(start(settings), std::invalid_argument);
}

// At the limit with every connection busy on a request, a new client is
// not refused: it waits to be taken in, and is served once there is room.
TEST_F(HttpServiceTest, AtTheLimitANewClientWaitsForRoomWhileNoneMayBeClosed) {
  orv::config::HttpSettings settings;
  settings.max_connections = 1;
  start(settings);
  // The held answer keeps the one allowed connection busy until release(), so there is nothing
  // idle that could make room.
  broker_->answer = Answer::hold;
  auto first = std::make_unique<Connection>(Connection::open(server_->port()));
  first->send(post("/c/f", "1"));
  ASSERT_TRUE(broker_->body_ended.wait());  // a request under way
  auto second = Connection::open(server_->port());
  // Connecting and sending can succeed before the server takes the client in, because the
  // operating system completes the handshake and buffers the bytes.
  second.send(post("/c/f", "2"));
  broker_->release();
  EXPECT_EQ(first->receive().body(), "released");
  // This has to precede the reset below: the second request reaches the broker once there is room,
  // and with the hold still set it would get no answer.
  broker_->answer = Answer::echo;
  first.reset();  // room
  EXPECT_EQ(second.receive().body(), "echo:2");
}

// Idle connections make room: one opened and left without a byte once it
// has been open for a tenth of idle_before_eviction, the oldest first; one
// kept alive only once its last answer is five times that old, the longest
// idle first, with a clean close. Until then the new client waits.
TEST_F(HttpServiceTest, AtTheLimitANewClientTakesTheLongestIdleOnesPlace) {
  orv::config::HttpSettings settings;
  settings.max_connections = 2;
  settings.idle_before_eviction = std::chrono::milliseconds(200);
  start(settings);
  const auto began = std::chrono::steady_clock::now();
  auto oldest = Connection::open(server_->port());  // sends nothing
  auto newer = Connection::open(server_->port());
  EXPECT_EQ(newer.exchange(post("/c/f", "0")).body(), "echo:0");  // kept alive, idle again
  auto client = Connection::open(server_->port());
  EXPECT_EQ(client.exchange(post("/c/f", "1")).body(), "echo:1");
  const auto client_answered = std::chrono::steady_clock::now();
  EXPECT_GE(client_answered - began, settings.idle_before_eviction / 10);
  EXPECT_TRUE(oldest.closed_by_server());
  EXPECT_EQ(newer.exchange(post("/c/f", "2")).body(), "echo:2");
  // Both kept alive: the one whose answer is older makes room, once that
  // answer is five times idle_before_eviction old.
  auto last = Connection::open(server_->port());
  EXPECT_EQ(last.exchange(post("/c/f", "3")).body(), "echo:3");
  EXPECT_GE(std::chrono::steady_clock::now() - client_answered, 5 * settings.idle_before_eviction);
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(newer.exchange(post("/c/f", "4")).body(), "echo:4");
}

// A request under way that comes slowly ranks below a connection that is
// idle, but not yet for idle_before_eviction: the slow one makes room.
TEST_F(HttpServiceTest, AtTheLimitASlowRequestMakesRoomBeforeARecentlyIdleConnection) {
  orv::config::HttpSettings settings;
  settings.max_connections = 2;
  // Far longer than the test runs, so the idle connection cannot qualify by its idle time and the
  // unfinished request is the one left to close.
  settings.idle_before_eviction = std::chrono::seconds(20);
  start(settings);
  auto idle = Connection::open(server_->port());
  EXPECT_EQ(idle.exchange(post("/c/f", "0")).body(), "echo:0");
  auto slow = Connection::open(server_->port());
  // The head breaks off in the middle of a header name, so the server holds a request that has
  // begun and cannot be served yet.
  boost::asio::write(slow.socket(), boost::asio::buffer(std::string_view("POST /c/f HTTP/1.1\r\nHo")));
  auto client = Connection::open(server_->port());
  EXPECT_EQ(client.exchange(post("/c/f", "1")).body(), "echo:1");
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_EQ(idle.exchange(post("/c/f", "2")).body(), "echo:2");
}

TEST_F(HttpServiceTest, StalledHeaderAndStalledBodyAreClosed) {
  orv::config::HttpSettings settings;
  settings.header_timeout = std::chrono::milliseconds(200);
  settings.body_timeout = std::chrono::milliseconds(200);
  start(settings);
  // Each read below returns when the server closes the connection.
  EXPECT_EQ(http_test::raw_exchange(server_->port(), "POST /c/f HTTP/1.1\r\nHo"), "");
  // A connection that sends nothing falls under the header timeout as well, and is closed without
  // an answer.
  EXPECT_EQ(http_test::raw_exchange(server_->port(), ""), "");
  // The head is complete here and 3 of the 9 body bytes arrive, so it is the body timeout that
  // ends this one.
  EXPECT_EQ(
      http_test::raw_exchange(server_->port(), "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\nabc"),
      "");
  // The server still serves.
  EXPECT_EQ(Connection::open(server_->port()).exchange(post("/c/f", "ok")).body(), "echo:ok");
}

// The minimum average rate: after the grace, a header block or a body that
// comes slower than the minimum closes the connection however steadily its
// bytes trickle in (no timeout restarts with each byte); one that keeps the
// rate is served, however many graces it takes.
struct RateCase {
  const char* name;
  std::string head;  // sent at once
  std::string rest;  // then `step` bytes per `interval`
  std::size_t step;
  std::chrono::milliseconds interval;
  // True means that everything was sent and a 200 came back; false means that the connection was
  // closed without a byte of answer.
  bool answered;
  friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
};

class MinimumRateTest : public HttpServiceTest, public testing::WithParamInterface<RateCase> {};

constexpr std::chrono::milliseconds rate_grace{300};
constexpr std::size_t min_rate = 1000;  // bytes per second

TEST_P(MinimumRateTest, SlowerThanTheMinimumIsClosedAfterTheGrace) {
  const RateCase& c = GetParam();
  orv::config::HttpSettings settings;
  // Both timeouts lie far beyond the 5 seconds allowed below, so an early close must come from the
  // rate rule and not from a timeout.
  settings.header_timeout = settings.body_timeout = std::chrono::seconds(20);
  settings.min_rate_grace = rate_grace;
  settings.min_bytes_per_second = min_rate;
  start(settings);
  const auto result = orv::test::trickle(server_->port(), c.head, c.rest, c.step, c.interval, std::chrono::seconds(10));
  // This holds for both outcomes: a request that is served also ends in a close, because rate_head
  // asks for one.
  EXPECT_TRUE(result.closed_by_server);
  if (c.answered) {
    EXPECT_EQ(result.sent, c.rest.size());
    EXPECT_EQ(result.received.rfind("HTTP/1.1 200 ", 0), 0u) << result.received;
    EXPECT_GT(result.took, 3 * rate_grace);  // the premise: it outlasts the grace
  } else {
    // The close must come while bytes are still being sent, no earlier than the grace and well
    // before the whole text could have gone out.
    EXPECT_LT(result.sent, c.rest.size());
    EXPECT_EQ(result.received, "");
    EXPECT_GE(result.took, rate_grace);
    EXPECT_LT(result.took, std::chrono::seconds(5));
  }
  EXPECT_EQ(Connection::open(server_->port()).exchange(post("/c/f", "ok")).body(), "echo:ok");
}

const std::string rate_head = "POST /c/f HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";

// At 1 byte per 20 ms, 400 bytes would need 8 seconds, more than the 5 the test allows for the
// close. At 40 bytes per 20 ms, 2400 bytes take 60 steps or 1.2 seconds, which is longer than the
// three graces of 900 ms the test requires.
INSTANTIATE_TEST_SUITE_P(Cases, MinimumRateTest, testing::Values(
    // 50 bytes per second.
    RateCase{.name = "HeaderBelowTheRate", .head = "",
             .rest = rate_head + "X-Pad: " + std::string(400, 'p') + "\r\n\r\n", .step = 1,
             .interval = std::chrono::milliseconds(20), .answered = false},
    RateCase{.name = "BodyBelowTheRate", .head = rate_head + "Content-Length: 400\r\n\r\n",
             .rest = std::string(400, 'b'), .step = 1, .interval = std::chrono::milliseconds(20), .answered = false},
    // 2000 bytes per second.
    RateCase{.name = "HeaderAtTwiceTheRate", .head = "",
             .rest = rate_head + "X-Pad: " + std::string(2000, 'p') + "\r\nContent-Length: 0\r\n\r\n", .step = 40,
             .interval = std::chrono::milliseconds(20), .answered = true},
    RateCase{.name = "BodyAtTwiceTheRate", .head = rate_head + "Content-Length: 2400\r\n\r\n",
             .rest = std::string(2400, 'b'), .step = 40, .interval = std::chrono::milliseconds(20), .answered = true}),
    [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// The bytes of answers that clients have not read are bounded: at the bound
// new requests are refused 503 with Retry-After before their body is read,
// and, to make room for them, an answer whose client stopped reading is
// dropped with its connection once it has stalled for idle_before_eviction.
TEST_F(HttpServiceTest, AnswersHeldAtTheirBoundHaveNewRequestsRefusedAndStalledOnesDropped) {
  const std::chrono::milliseconds idle_before_eviction(200);
  start_with_answers_past_the_bound(idle_before_eviction);
  boost::asio::io_service io;
  boost::asio::ip::tcp::socket stalled(io);
  stalled.open(boost::asio::ip::tcp::v4());
  stalled.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  stalled.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
  boost::asio::write(stalled, boost::asio::buffer(std::string_view(
                                  "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")));
  char some[16];
  boost::asio::read(stalled, boost::asio::buffer(some));  // the answer is out; then no more is read
  const auto refused = Connection::open(server_->port()).exchange(post("/c/f", "1"));
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused[http::field::retry_after], "1");
  EXPECT_EQ(refused.body().rfind("service_busy: the server holds 16777216 bytes of answers", 0), 0u) << refused.body();
  // Retried as Retry-After asks (sooner here): served once the stalled answer is dropped.
  broker_->answer = Answer::echo;
  const auto began = std::chrono::steady_clock::now();
  unsigned status = 0;
  while (status != 200 && std::chrono::steady_clock::now() - began < std::chrono::seconds(5)) {
    status = Connection::open(server_->port()).exchange(post("/c/f", "2")).result_int();
  }
  EXPECT_EQ(status, 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - began, idle_before_eviction / 2);
  boost::system::error_code ec;
  std::vector<char> rest(1024 * 1024);
  while (!ec) stalled.read_some(boost::asio::buffer(rest), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
}

// An answer past the bound is shed only to make room for others: not
// while nothing else waits for room (its client may pause for far longer
// than idle_before_eviction and still read it whole), and not while its
// client keeps reading, however sparse the socket's own progress, even as
// other requests are turned away.
TEST_F(HttpServiceTest, AnAnswerPastTheBoundIsKeptWhileNothingWaitsOrWhileItMoves) {
  start_with_answers_past_the_bound(std::chrono::milliseconds(100));
  {
    SCOPED_TRACE("the only answer, its client pausing");
    const auto answer = orv::test::read_paced(server_->port(), {0, 256 * 1024, std::chrono::milliseconds(1000)});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(answer.intact);
  }
  {
    SCOPED_TRACE("an answer that moves while others are turned away");
    std::atomic<bool> read{false};
    orv::test::Event head_read;
    orv::test::PacedAnswer answer;
    std::thread reader([&] {
      answer = orv::test::read_paced(server_->port(), {8 * 1024 * 1024, {}, {}, &head_read});
      read = true;
    });
    ASSERT_TRUE(head_read.wait());
    std::size_t turned_away = 0;
    while (!read) {
      const auto reply = http_test::raw_exchange(server_->port(), http_test::post_request("/c/f", "", "", false));
      if (reply.rfind("HTTP/1.1 503 ", 0) == 0) ++turned_away;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the pace of a client that retries
    }
    reader.join();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(answer.intact);
    EXPECT_GT(turned_away, 0u) << "the premise: others were turned away meanwhile";
  }
}

// Lines ended by LF alone are refused at once, not left to the header
// timeout waiting for a CRLF blank line.
TEST_F(HttpServiceTest, BareLineFeedsAreRefusedAtOnce) {
  orv::config::HttpSettings settings;
  // Twice the 10 seconds allowed for a reply below, so an answer caused by this timeout would come
  // too late to pass.
  settings.header_timeout = std::chrono::seconds(20);
  start(settings);
  // The bare line feed appears on every line, then on one header line among proper ones, and last
  // just in the blank line that ends the header.
  for (const std::string request : {"POST /c/f HTTP/1.1\nHost: localhost\nContent-Length: 0\n\n",
                                    "POST /c/f HTTP/1.1\r\nHost: localhost\nContent-Length: 0\r\n\r\n",
                                    "POST /c/f HTTP/1.1\r\nHost: localhost\r\n\n"}) {
    const auto started = std::chrono::steady_clock::now();
    const std::string reply = http_test::raw_exchange(server_->port(), request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << request;
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("bad_request: header line ended by a bare LF"), std::string::npos) << reply;
  }
  EXPECT_TRUE(broker_->calls().empty());
}

// The framing lines of a chunked body are held to the same rules as header
// lines: a bare LF is refused at once, and a chunk header or trailer
// section that never ends is refused once it passes the header limit,
// rather than held (growing) until a timeout.
TEST_F(HttpServiceTest, ChunkedFramingLinesAreRefusedAtOnce) {
  orv::config::HttpSettings settings;
  settings.header_timeout = settings.body_timeout = std::chrono::seconds(20);
  start(settings);
  const std::string head = "POST /c/f HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::string long_line(200 * 1024, 'a');
  for (const Case& c : {Case{"3\r\nabc\r\n0\n\r\n", "HTTP/1.1 400 "}, Case{"0\r\nX-T: 1\n\r\n", "HTTP/1.1 400 "},
                        Case{"1;" + long_line, "HTTP/1.1 431 "}, Case{"0\r\nX-T: " + long_line, "HTTP/1.1 431 "}}) {
    const auto started = std::chrono::steady_clock::now();
    const std::string reply = http_test::raw_exchange(server_->port(), head + c.body);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.answer;
    EXPECT_EQ(reply.rfind(c.answer, 0), 0u) << reply.substr(0, 300);
  }
  EXPECT_TRUE(broker_->calls().empty());
}

// Empty lines before a request line are skipped, and do not start a
// request: a client that ends a body with an extra CRLF and then waits
// before its next request is idle meanwhile, not a request that is too
// slow.
TEST_F(HttpServiceTest, AnEmptyLineAfterARequestLeavesTheConnectionIdle) {
  orv::config::HttpSettings settings;
  settings.min_rate_grace = std::chrono::milliseconds(100);
  settings.min_bytes_per_second = 1024 * 1024;
  start(settings);
  auto client = Connection::open(server_->port());
  boost::asio::write(client.socket(), boost::asio::buffer("\r\n\r\n" + http_test::post_request("/c/f", "one") + "\r\n"));
  EXPECT_EQ(client.receive().body(), "echo:one");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the client's pause, past the grace
  EXPECT_EQ(client.exchange(post("/c/f", "two")).body(), "echo:two");
}

// The write timeout ends a write that makes no progress, not a long one: a
// client that keeps reading, or pauses for less than the timeout, gets an
// answer that takes several timeouts to read; one that stops reading is
// cut off.
struct SlowReaderCase {
  const char* name;
  orv::test::PacedRead read;
  // True for a reader that must get the complete answer, false for one that the server must cut
  // off.
  bool whole_answer;
  friend void PrintTo(const SlowReaderCase& c, std::ostream* os) { *os << c.name; }
};

class SlowReaderTest : public HttpServiceTest, public testing::WithParamInterface<SlowReaderCase> {};

constexpr std::chrono::milliseconds short_write_timeout{250};
constexpr std::size_t long_answer_bytes = 16 * 1024 * 1024;

TEST_P(SlowReaderTest, OnlyAStalledWriteIsCutOff) {
  broker_->answer = Answer::sized;
  broker_->answer_bytes = long_answer_bytes;
  orv::config::HttpSettings settings;
  settings.write_timeout = short_write_timeout;
  start(settings);
  const auto answer = orv::test::read_paced(server_->port(), GetParam().read);
  // Status and length are right even for the reader that is cut off, since the head arrived before
  // the stall. What came of the body must be undamaged in each case, however much that was.
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_length, long_answer_bytes);
  EXPECT_TRUE(answer.intact);
  if (GetParam().whole_answer) {
    EXPECT_TRUE(answer.complete) << answer.body_bytes << " body bytes came";
    EXPECT_GT(answer.took, 3 * short_write_timeout);  // the premise: the reading outlasts the timeout
  } else {
    EXPECT_FALSE(answer.complete);
    EXPECT_TRUE(answer.closed_by_server);
  }
  // A new client is served afterwards, so the cut-off connection has not blocked the server.
  broker_->answer = Answer::echo;
  EXPECT_EQ(Connection::open(server_->port()).exchange(post("/c/f", "ok")).body(), "echo:ok");
}

// The pause of the second reader is 250 * 2 / 5 = 100 ms, inside the write timeout; that of the
// third is 250 * 4 = 1000 ms, well past it.
INSTANTIATE_TEST_SUITE_P(Readers, SlowReaderTest, testing::Values(
    // 16 MiB at 16 MiB/s: about four timeouts.
    SlowReaderCase{"Steady", {long_answer_bytes}, true},
    SlowReaderCase{"PausingForLessThanTheTimeout",
                   {long_answer_bytes, long_answer_bytes / 4, short_write_timeout * 2 / 5}, true},
    SlowReaderCase{"StoppingForFourTimeouts", {long_answer_bytes, 512 * 1024, short_write_timeout * 4}, false}),
    [](const testing::TestParamInfo<SlowReaderCase>& info) { return std::string(info.param.name); });

TEST_F(HttpServiceTest, StopAnswersTheRequestInFlightThenClosesThenReportsStopped) {
  start();
  auto busy = Connection::open(server_->port());
  auto idle = Connection::open(server_->port());
  EXPECT_EQ(idle.exchange(post("/notacall", "")).result_int(), 404);  // accepted, now idle
  broker_->answer = Answer::hold;  // answered by the cancel that the stop sends
  busy.send(post("/c/f", "work"));
  // The stop must find the request already with the broker, or it would test a request still being
  // read.
  ASSERT_TRUE(broker_->body_ended.wait());
  // This blocks until the service has reported its end, so the answer read below was sent before
  // that and waits in the client's socket.
  server_->stop();  // returns after on_stopped
  // At least one: the test leaves open whether the stop cancels a request more than once.
  EXPECT_GE(broker_->cancels(), 1);
  const auto response = busy.receive();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "cancelled");
  // The header tells the client that the connection ends with this answer, which the next check
  // confirms.
  EXPECT_EQ(response[http::field::connection], "close");
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
}

TEST_F(HttpServiceTest, StopTimeoutAnswersAnUnansweredRequest) {
  broker_->answer = Answer::never;
  orv::config::HttpSettings settings;
  // The broker never answers, not even when cancelled, so this timeout decides how long the stop
  // waits before the service writes a 503 of its own.
  settings.stop_timeout = std::chrono::milliseconds(200);
  start(settings);
  auto client = Connection::open(server_->port());
  client.send(post("/c/f", "work"));
  ASSERT_TRUE(broker_->body_ended.wait());
  server_->stop();
  const auto response = client.receive();
  EXPECT_EQ(response.result_int(), 503);
  EXPECT_TRUE(client.closed_by_server());
}

// A reason follows the code's leading line, however it reaches the
// service, and is cut at the limit; the service's own refusals say what is
// served.
struct ReasonCase {
  std::string name;
  // The first two routes bring the reason from the broker; in the third the path is no call path,
  // so the service writes the text itself and adds what the broker says it serves.
  enum { thrown, given_to_response, no_call_path } where;
  std::string reason;
  unsigned status;
  std::string body;  // the whole answer
  friend void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }
};
class ReasonTest : public HttpServiceTest, public testing::WithParamInterface<ReasonCase> {};

TEST_P(ReasonTest, FollowsTheLeadingLine) {
  const ReasonCase& c = GetParam();
  broker_->reason = c.reason;
  broker_->served_text = "Bodies are text/x-test.\n";
  // The code is fixed for each route, so a row varies just the reason and the text expected from
  // it.
  switch (c.where) {
    case ReasonCase::thrown: broker_->throw_code = wc::work_type_error(); break;
    case ReasonCase::given_to_response:
      broker_->answer = Answer::error;
      broker_->answer_error = wc::invalid_rhs();
      break;
    case ReasonCase::no_call_path: break;
  }
  start();
  auto client = Connection::open(server_->port());
  const auto response = client.exchange(post(c.where == ReasonCase::no_call_path ? "/a/b/c" : "/c/f", "{}"));
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(response.body(), c.body);
}
const std::string long_reason(5000, 'r');
// A reason that already ends in a newline gets no second one, and one without it gets it added.
// The long reason has 5000 bytes, of which 4096 are kept, and the note counts the other 5000 -
// 4096 = 904.
INSTANTIATE_TEST_SUITE_P(Cases, ReasonTest, testing::Values(
    ReasonCase{"Thrown", ReasonCase::thrown, "no f here\n", 404,
               "work_type_error: the component does not offer this function\nno f here\n"},
    ReasonCase{"ThrownWithoutReason", ReasonCase::thrown, "", 404,
               "work_type_error: the component does not offer this function\n"},
    ReasonCase{"GivenToResponseGetsItsNewline", ReasonCase::given_to_response, "at rhs[1]", 400,
               "invalid_rhs: an input of the request cannot be converted\nat rhs[1]\n"},
    ReasonCase{"CutAtTheLimit", ReasonCase::given_to_response, long_reason, 400,
               "invalid_rhs: an input of the request cannot be converted\n" + long_reason.substr(0, 4096) +
                   " ... (904 more bytes)\n"},
    ReasonCase{"NoCallPathSaysWhatIsServed", ReasonCase::no_call_path, "", 404,
               "not_found: no such path\n\"/a/b/c\" is not a call path.\n"
               "Calls are POST /<component>/<function>.\nBodies are text/x-test.\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpServiceTest, OwnRefusalLogsOneWarningRecord) {
  auto backend = boost::make_shared<orv::test::RecordingBackend>();
  orv::logging::scoped_sink_activation activation(boost::make_shared<orv::test::RecordingSink>(backend));
  start({}, false, std::make_shared<orv::logging::logger>(orv::logging::logger_attribute_map_type{{"server", "t"}}));
  auto client = Connection::open(server_->port());
  http::request<http::string_body> get(http::verb::get, "/warnc/warnf", 11);
  get.set(http::field::host, "localhost");
  EXPECT_EQ(client.exchange(get).result_int(), 405);
  server_->stop();
  std::vector<orv::test::SeenRecord> warnings;
  for (const auto& r : backend->records()) {
    if (r.severity == orv::logging::warning && r.message.find("/warnc/warnf") != std::string::npos) {
      warnings.push_back(r);
    }
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind(
                "Request refused (GET \"/warnc/warnf\"): method_not_allowed: call paths take POST\n"
                "The method \"GET\" is not taken here.\n", 0),
            0u)
      << warnings[0].message;
  ASSERT_TRUE(warnings[0].attributes);
  const std::map<std::string, std::string> expected{{"server", "t"},         {"code", "method_not_allowed"},
                                                    {"method", "GET"},       {"target", "/warnc/warnf"},
                                                    {"component", "warnc"}, {"function", "warnf"},
                                                    {"peer", "127.0.0.1:" + std::to_string(client.socket().local_endpoint().port())}};
  EXPECT_EQ(*warnings[0].attributes, expected);
}

// A request whose client resets the connection before the answer (also
// after it has ended its sending side) is cancelled at once, its answer
// goes nowhere, and the request log says so; the next client is served.
struct GoneCase {
  const char* name;
  bool end_first;  // the client ends its sending side before the reset
  friend void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
};
class ClientGoneTest : public HttpServiceTest, public testing::WithParamInterface<GoneCase> {};

TEST_P(ClientGoneTest, CancelsTheRequestAndLogsIt) {
  auto backend = boost::make_shared<orv::test::RecordingBackend>();
  orv::logging::scoped_sink_activation activation(boost::make_shared<orv::test::RecordingSink>(backend));
  broker_->answer = Answer::hold;
  start();
  {
    auto client = Connection::open(server_->port());
    client.send(post("/gone/f", "abc"));
    ASSERT_TRUE(broker_->body_ended.wait());
    boost::system::error_code ignored;
    if (GetParam().end_first) {
      client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      ASSERT_TRUE(broker_->waiting_cancel_asked.wait());
      EXPECT_EQ(broker_->cancels(), 0);
    }
    client.socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
    client.socket().close(ignored);
    ASSERT_TRUE(broker_->cancelled.wait());
  }
  EXPECT_EQ(broker_->cancels(), 1);
  broker_->answer = Answer::echo;
  EXPECT_EQ(Connection::open(server_->port()).exchange(post("/c/f", "next")).body(), "echo:next");
  server_->stop();
  std::vector<std::string> logged;
  for (const auto& r : backend->records()) {
    if (r.message.find("/gone/f") != std::string::npos) logged.push_back(r.message);
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("POST /gone/f cancelled: the client went away; request 3 B, ", 0), 0u) << logged[0];
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientGoneTest,
                         testing::Values(GoneCase{"reset", false}, GoneCase{"reset_after_its_end", true}),
                         [](const testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

// A client that ends its sending side (a half-close; a close looks the
// same) is not gone: whatever its request answers is written, marked as
// the last, before the server closes. When the end comes with the request,
// the request is asked to cancel only what waits behind other work; when
// it comes after the client has waited a while, the client has given up,
// and the request is cancelled (it answers "cancelled"). A client that
// closed does not read the answer; the next one is served.
struct EndCase {
  const char* name;
  bool request_waits;  // behind other work, so that cancel_waiting answers it
  bool closes;         // a close rather than a half-close
  bool gives_up;       // the client ends its side only after a while
  const char* answer;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};
class ClientEndTest : public HttpServiceTest, public testing::WithParamInterface<EndCase> {};

TEST_P(ClientEndTest, AnswersWhatTheRequestEndsWith) {
  const EndCase& c = GetParam();
  broker_->answer = Answer::hold;
  broker_->held_waits = c.request_waits;
  start();
  auto client = Connection::open(server_->port());
  client.send(post("/c/f", "abc"));
  ASSERT_TRUE(broker_->body_ended.wait());
  // The client's wait for its answer, well past the moment in which an
  // end counts as sent with the request.
  if (c.gives_up) std::this_thread::sleep_for(std::chrono::milliseconds(600));
  boost::system::error_code ignored;
  client.socket().shutdown(c.closes ? boost::asio::ip::tcp::socket::shutdown_both
                                    : boost::asio::ip::tcp::socket::shutdown_send,
                           ignored);
  if (c.gives_up) {
    ASSERT_TRUE(broker_->cancelled.wait());
  } else {
    ASSERT_TRUE(broker_->waiting_cancel_asked.wait());
    EXPECT_EQ(broker_->cancels(), 0);
    broker_->release();  // a request that still runs ends now
  }
  if (!c.closes) {
    const auto answer = client.receive();
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(), c.answer);
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_TRUE(client.closed_by_server());
  }
  broker_->answer = Answer::echo;
  EXPECT_EQ(Connection::open(server_->port()).exchange(post("/c/f", "next")).body(), "echo:next");
  EXPECT_EQ(broker_->waiting_cancels(), c.gives_up ? 0 : 1);
  EXPECT_EQ(broker_->cancels(), c.gives_up ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ClientEndTest,
    testing::Values(EndCase{"half_closed_while_it_runs", false, false, false, "released"},
                    EndCase{"half_closed_while_it_waits", true, false, false, "cancelled while waiting"},
                    EndCase{"closed_while_it_runs", false, true, false, ""},
                    EndCase{"half_closed_after_waiting", false, false, true, "cancelled"},
                    EndCase{"closed_after_waiting", false, true, true, ""}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Requests a client sent before it ended its side are each answered, in
// order, however they arrived with the end.
TEST_F(HttpServiceTest, PipelinedRequestsBeforeTheClientsEndAreAllAnswered) {
  start();
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "end in the same write" : "end after the requests arrived");
    std::string bytes;
    for (const char* body : {"one", "two", "three"}) bytes += http_test::post_request("/c/f", body);
    auto client = Connection::open(server_->port());
    boost::asio::write(client.socket(), boost::asio::buffer(bytes));
    if (!together) {
      EXPECT_EQ(client.receive().body(), "echo:one");
    }
    boost::system::error_code ignored;
    client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    std::string received;
    EXPECT_EQ(client.read_until_closed(&received), boost::asio::error::eof);
    const auto parsed = http_test::parse_responses(received);
    const std::vector<std::string> expected =
        together ? std::vector<std::string>{"echo:one", "echo:two", "echo:three"}
                 : std::vector<std::string>{"echo:two", "echo:three"};
    EXPECT_EQ(parsed.bodies(), expected);
    EXPECT_EQ(parsed.rest, "");
  }
}

// While a request waits for its answer, the connection keeps reading to see
// the client go away; a request pipelined behind meanwhile is kept and
// served after it.
TEST_F(HttpServiceTest, RequestPipelinedBehindAHeldOneIsKeptAndServed) {
  broker_->answer = Answer::hold;
  start();
  auto client = Connection::open(server_->port());
  // Both requests go out in one write, so the second is already there, or on its way, while the
  // first is held.
  boost::asio::write(client.socket(), boost::asio::buffer(std::string(
      "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nfirst"
      "POST /c/f HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\nsecond")));
  ASSERT_TRUE(broker_->body_ended.wait());
  // Set before the release: the second request goes to the broker after the first is answered, and
  // must then find the echo in place.
  broker_->answer = Answer::echo;
  broker_->release();
  EXPECT_EQ(client.receive().body(), "released");
  EXPECT_EQ(client.receive().body(), "echo:second");
  // Bytes that arrive during the wait are a further request and must not be taken for the client
  // going away.
  EXPECT_EQ(broker_->cancels(), 0);
}

// The stop ends within its timeout whatever requests and clients do: a
// request never answered gets 503 before the end, and a client that never
// reads its large answer is closed at the end.
TEST_F(HttpServiceTest, StopEndsWithinItsTimeout) {
  // Raised to let the 16 MiB request body through, which the echo then turns into an answer of the
  // same size plus 5 bytes.
  broker_->size_limit = 64 * 1024 * 1024;
  orv::config::HttpSettings settings;
  settings.stop_timeout = std::chrono::milliseconds(1000);
  start(settings);
  auto reader = Connection::open(server_->port());  // asks for an answer far larger than the socket buffers, reads none
  // A small receive buffer limits what the system takes in on the client's behalf, so the server
  // cannot get rid of the whole answer while nobody reads.
  reader.socket().set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
  reader.send(post("/c/f", std::string(16 * 1024 * 1024, 'x')));
  ASSERT_TRUE(broker_->body_ended.wait());
  // Changed after the first body has ended, so that it applies to the second request alone.
  broker_->answer = Answer::never;
  auto unanswered = Connection::open(server_->port());
  unanswered.send(post("/c/f", "work"));
  // body_ended was already signalled by the first request and says nothing about the second, so
  // the count of calls is polled instead, for at most 2000 sleeps of 1 ms.
  for (int i = 0; i < 2000 && broker_->calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(broker_->calls().size(), 2u);

  const auto began = std::chrono::steady_clock::now();
  server_->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(900));  // nothing ended the stop early
  // The stop must keep to its limit although the 503 is still to be written and one client never
  // reads, so that answer has to go out before the time is up.
  EXPECT_LE(took, settings.stop_timeout);
  const auto response = unanswered.receive();
  EXPECT_EQ(response.result_int(), 503);
  EXPECT_EQ(response.body().rfind("service_stopping: ", 0), 0u);
  EXPECT_TRUE(unanswered.closed_by_server());
}

TEST_F(HttpServiceTest, EachRequestLogsOneInformationRecord) {
  auto backend = boost::make_shared<orv::test::RecordingBackend>();
  orv::logging::scoped_sink_activation activation(boost::make_shared<orv::test::RecordingSink>(backend));
  start({}, false, std::make_shared<orv::logging::logger>(orv::logging::logger_attribute_map_type{{"server", "t"}}));
  auto client = Connection::open(server_->port());
  auto request = post("/logc/logf", "12345");
  request.set("X-Forwarded-For", "203.0.113.9");
  client.exchange(request);
  server_->stop();
  std::vector<orv::test::SeenRecord> mine;
  for (const auto& r : backend->records()) {
    if (r.message.find("/logc/logf") != std::string::npos) mine.push_back(r);
  }
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].message.rfind("POST /logc/logf 200 request 5 B, response 10 B, ", 0), 0u) << mine[0].message;
  // Who sent it: the peer's address and port (a proxy not trusted, what it
  // says of its clients is left out).
  const std::string from = "; from 127.0.0.1:" + std::to_string(client.socket().local_endpoint().port());
  EXPECT_EQ(mine[0].message.substr(mine[0].message.size() - from.size()), from) << mine[0].message;
  EXPECT_EQ(mine[0].severity, orv::logging::information);
  EXPECT_TRUE(mine[0].line_id);
  EXPECT_TRUE(mine[0].timestamp);
  ASSERT_TRUE(mine[0].attributes);
  EXPECT_EQ(mine[0].attributes->at("server"), "t");
}

// Each exchange that is not served locally hands over its record: to its
// request, how it came, and how it ended only when it did not end with the
// request's own answer; without a request, all of it to the broker, once
// it is over. It says what the client was sent.
TEST_F(HttpServiceTest, EachExchangeHandsOverItsRecordOfWhatItsClientGot) {
  using Ending = orv::master::request_broker::ExchangeRecord::Ending;
  broker_->want_records = true;
  start();
  // The record of `target`, `opening` or end, once it has come.
  const auto record_of = [&](const std::string& target, bool opening) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& kept : broker_->records()) {
        if (kept.record.target == target && kept.opening == opening) return boost::optional<FakeBroker::KeptRecord>(kept);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return boost::optional<FakeBroker::KeptRecord>();
  };
  const auto count_of = [&](const std::string& target) {
    std::size_t n = 0;
    for (const auto& kept : broker_->records()) n += kept.record.target == target;
    return n;
  };

  auto client = Connection::open(server_->port());
  client.exchange(post("/c/f?x=1", "abc", "text/plain"));
  auto opened = record_of("/c/f?x=1", true);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->by_request);
  EXPECT_EQ(opened->record.method, "POST");
  EXPECT_EQ(opened->record.peer.rfind("127.0.0.1:", 0), 0u) << opened->record.peer;
  EXPECT_LE(opened->record.first_byte, std::chrono::steady_clock::now());

  // The service's own refusal, and the broker's, with the number it gave.
  const auto not_a_call =
      Connection::open(server_->port()).exchange(kyzor::http_test::make_request(http::verb::get, "/a/b/c"));
  auto refused = record_of("/a/b/c", false);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->by_request);
  EXPECT_EQ(refused->record.ending, Ending::answered);
  EXPECT_EQ(refused->record.status, 404u);
  EXPECT_EQ(refused->record.code, "not_found");
  EXPECT_EQ(refused->record.message, "no such path");
  EXPECT_EQ(refused->record.answer_bytes, not_a_call.body().size());
  EXPECT_EQ(refused->record.reason, not_a_call.body().substr(not_a_call.body().find('\n') + 1));
  broker_->throw_code = wc::unknown_error();
  broker_->refused_number = 41;
  broker_->reason = "no serializer";
  Connection::open(server_->port()).exchange(post("/c/numbered", "abcd", "text/plain"));
  auto numbered = record_of("/c/numbered", false);
  ASSERT_TRUE(numbered);
  EXPECT_FALSE(numbered->by_request);
  EXPECT_EQ(numbered->record.request_number, std::uint64_t{41});
  EXPECT_EQ(numbered->record.component, "c");
  EXPECT_EQ(numbered->record.function, "numbered");
  EXPECT_EQ(numbered->record.content_type, "text/plain");
  EXPECT_EQ(numbered->record.body_bytes, 4u);
  EXPECT_EQ(numbered->record.status, 500u);
  EXPECT_EQ(numbered->record.code, "unknown_error");
  EXPECT_EQ(numbered->record.message, "unknown error");
  EXPECT_EQ(numbered->record.reason, "no serializer\n");
  broker_->throw_code.reset();

  // A client gone (a reset) before its answer: its request's record says so.
  broker_->answer = Answer::hold;
  {
    auto gone = Connection::open(server_->port());
    gone.send(post("/c/gone", "12345"));
    ASSERT_TRUE(broker_->body_ended.wait());
    boost::system::error_code ignored;
    gone.socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
    gone.socket().close(ignored);
    ASSERT_TRUE(broker_->cancelled.wait());
  }
  auto left = record_of("/c/gone", false);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->by_request);
  EXPECT_EQ(left->record.ending, Ending::client_gone);
  EXPECT_EQ(left->record.status, 0u);
  EXPECT_EQ(left->record.answer_bytes, 0u);
  EXPECT_EQ(left->record.body_bytes, 5u);

  // Nothing is made while nobody wants records.
  broker_->answer = Answer::echo;
  broker_->want_records = false;
  const std::size_t before = broker_->records().size();
  Connection::open(server_->port()).exchange(post("/c/unwanted", "x"));
  Connection::open(server_->port()).exchange(kyzor::http_test::make_request(http::verb::get, "/unwanted"));
  server_->stop();
  EXPECT_EQ(broker_->records().size(), before);
  EXPECT_EQ(count_of("/c/f?x=1"), 1u) << "its own answer: no end";
  EXPECT_EQ(count_of("/c/gone"), 2u) << "an opening and an end";
}

// The record of an error answer that a request makes itself is what the
// service sends for it.
TEST(ErrorAnswerFactsTest, AreThoseOfTheAnswerSent) {
  const auto facts = orv::master::request_broker::error_answer_facts(wc::no_rhs(), "at rhs");
  EXPECT_EQ(facts.status, 400u);
  EXPECT_EQ(facts.code, "no_rhs");
  EXPECT_EQ(facts.message, "the request does not give the inputs");
  EXPECT_EQ(facts.reason, "at rhs\n");
  EXPECT_EQ(facts.body_bytes, std::string("no_rhs: the request does not give the inputs\nat rhs\n").size());
  EXPECT_EQ(orv::master::request_broker::error_answer_facts(bc::component_not_found(), "").status, 404u);
}

// From a trusted proxy, the record also names the client the proxy names
// and the proxy's request id, bounded and quoted.
TEST_F(HttpServiceTest, ARequestFromATrustedProxyLogsWhomTheProxyNames) {
  auto backend = boost::make_shared<orv::test::RecordingBackend>();
  orv::logging::scoped_sink_activation activation(boost::make_shared<orv::test::RecordingSink>(backend));
  orv::config::HttpSettings settings;
  settings.trusted_proxies = {"::1", "127.0.0.1"};
  start(settings);
  auto client = Connection::open(server_->port());
  auto request = post("/proxied/f", "12345");
  request.set("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
  request.set("X-Request-Id", "4f\"1");
  client.exchange(request);
  client.exchange(post("/proxied/g", ""));  // without the headers
  server_->stop();
  std::vector<std::string> mine;
  for (const auto& r : backend->records()) {
    if (r.message.find("/proxied/") != std::string::npos) mine.push_back(r.message);
  }
  const std::string from = "; from 127.0.0.1:" + std::to_string(client.socket().local_endpoint().port());
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_NE(mine[0].find(from + " for \"203.0.113.9, 10.0.0.1\", request id \"4f\\\"1\""), std::string::npos) << mine[0];
  EXPECT_EQ(mine[1].substr(mine[1].size() - from.size()), from) << mine[1];
}

TEST_F(ListenAddressTest, ATrustedProxyThatIsNoAddressFailsMakeHttpService) {
  orv::config::HttpSettings settings;
  settings.trusted_proxies = {"proxy.example"};
  EXPECT_THROW(start(settings), std::invalid_argument);
}

}  // namespace
