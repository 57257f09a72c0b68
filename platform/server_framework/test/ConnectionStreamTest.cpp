// The connection over an in-memory stream (Beast's test stream), so that a
// request arrives exactly in the pieces a test gives: split at every byte,
// and with a failure injected at every read and write in turn.
#include "../src/detail/HttpConnectionImpl.hpp"
#include "TestServer.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::master::detail {

template <>
struct Transport<boost::beast::test::stream> {
  using stream = boost::beast::test::stream;
  static boost::optional<boost::asio::ip::tcp::endpoint> peer(const stream&) noexcept { return boost::none; }
  static void set_no_delay(stream&) noexcept {}
  // The test stream has no half close: the client sees the end, and the
  // connection's own read ends too.
  static void shutdown_send(stream& s) noexcept { s.close(); }
  static void close(stream& s) noexcept { s.close(); }
  static void reset_on_close(stream&) noexcept {}
  static std::size_t available(const stream& s, boost::system::error_code& ec) {
    ec = {};
    return const_cast<stream&>(s).buffer().size();  // buffer() is not const
  }
  static std::size_t unacknowledged_bytes(stream&) noexcept { return 0; }
  // The test stream does not fail by itself: the handler is dropped.
  template <class Handler>
  static void async_wait_failure(stream&, Handler&&) {}
  static bool failed(stream&) noexcept { return false; }
  static std::string peer_address(const stream&) { return "test:1"; }
};

template class BasicHttpConnection<boost::beast::test::stream>;

}  // namespace orv::master::detail

namespace {

namespace test = boost::beast::test;
using orv::master::detail::BasicHttpConnection;
using StreamConnection = BasicHttpConnection<test::stream>;
using orv::test::FakeBroker;

// One connection over a test stream, run on this thread: each send runs
// the I/O service until nothing more is ready.
class Harness {
 public:
  // `fail` (may be null) injects the failure into the connection's side.
  explicit Harness(test::fail_count* fail) : broker_(new FakeBroker), client_(io_) {
    broker_->serve_on(io_);
    auto config = std::make_shared<orv::master::detail::ServiceConfig>();
    config->broker = broker_;
    config->logger = std::make_shared<orv::logging::logger>();
    config->host_policy = orv::master::detail::HostPolicy::any();
    config->body_limit = broker_->get_request_size_limit();
    test::stream server = fail != nullptr ? test::stream(io_, *fail) : test::stream(io_);
    server.connect(client_);
    connection_ = std::make_shared<StreamConnection>(std::move(server), config,
                                                     std::weak_ptr<orv::master::detail::ServiceCore>(), 1);
    gone_ = connection_;
    connection_->start();
    settle();
  }
  ~Harness() {
    connection_.reset();
    client_.close();
    settle();
  }

  void send(std::string_view bytes) {
    boost::system::error_code ec;  // fails once the connection has closed
    boost::asio::write(client_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    settle();
  }
  std::string received() { return boost::beast::buffers_to_string(client_.buffer().data()); }
  // The client goes away; true when the connection then closes and is
  // released (nothing it started is left holding it).
  bool ends_when_client_leaves() {
    client_.close();
    connection_.reset();
    settle();
    return gone_.expired();
  }

 private:
  void settle() {
    io_.restart();
    io_.poll();
  }

  boost::asio::io_context io_;
  boost::intrusive_ptr<FakeBroker> broker_;
  test::stream client_;
  std::shared_ptr<StreamConnection> connection_;
  std::weak_ptr<StreamConnection> gone_;
};

struct ExchangeCase {
  std::string name;
  std::string request;  // all that the client sends
  std::string answer;    // the start of what it receives: the status line
  std::string contains;  // and a part of the last answer
  friend void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }
};

// What the client receives when the request arrives in one piece.
std::string whole_answer(const ExchangeCase& c) {
  Harness h(nullptr);
  h.send(c.request);
  return h.received();
}

class ConnectionStreamTest : public testing::TestWithParam<ExchangeCase> {};

TEST_P(ConnectionStreamTest, AnswersTheRequestWhole) {
  const ExchangeCase& c = GetParam();
  const std::string whole = whole_answer(c);
  EXPECT_EQ(whole.substr(0, c.answer.size()), c.answer);
  EXPECT_NE(whole.find(c.contains), std::string::npos) << whole;
}

TEST_P(ConnectionStreamTest, AnswersTheSameWhereverTheRequestIsSplit) {
  const ExchangeCase& c = GetParam();
  const std::string whole = whole_answer(c);
  for (std::size_t split = 1; split < c.request.size(); ++split) {
    Harness h(nullptr);
    h.send(std::string_view(c.request).substr(0, split));
    h.send(std::string_view(c.request).substr(split));
    ASSERT_EQ(h.received(), whole) << "split at " << split;
  }
  Harness h(nullptr);
  for (const char byte : c.request) h.send(std::string_view(&byte, 1));
  EXPECT_EQ(h.received(), whole) << "a byte at a time";
}

// Each read and write of the connection fails in turn: the connection
// closes and is released, and what went out before is a part of the whole
// answer, never bytes of a broken one; once no operation fails, the whole
// answer goes out.
TEST_P(ConnectionStreamTest, ClosesCleanlyWhereverItsStreamFails) {
  const ExchangeCase& c = GetParam();
  const std::string whole = whole_answer(c);
  constexpr std::size_t enough = 32;  // more than the operations of any case
  for (std::size_t n = 0; n <= enough; ++n) {
    test::fail_count fail(n);
    Harness h(&fail);
    h.send(c.request);
    const std::string received = h.received();
    EXPECT_EQ(whole.substr(0, received.size()), received) << "failure at operation " << n;
    if (n == 0) {
      EXPECT_EQ(received, "");  // the first read failed
    } else if (n == enough) {
      EXPECT_EQ(received, whole);
    }
    EXPECT_TRUE(h.ends_when_client_leaves()) << "failure at operation " << n;
  }
}

const std::string call = "POST /c/f HTTP/1.1\r\nHost: localhost\r\n";
const std::string chunked = call + "Transfer-Encoding: chunked\r\n\r\n";
const std::string bare_line_feed = "\r\n\r\nbad_request: header line ended by a bare LF; lines end with CRLF\n";

INSTANTIATE_TEST_SUITE_P(
    Exchanges, ConnectionStreamTest,
    testing::Values(
        ExchangeCase{"content_length", call + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\n",
                     "\r\n\r\necho:hello"},
        ExchangeCase{"chunked", call + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
                     "HTTP/1.1 200 OK\r\n", "\r\n\r\necho:hello"},
        ExchangeCase{"pipelined", call + "Content-Length: 2\r\n\r\nab" + call + "Content-Length: 2\r\n\r\ncd",
                     "HTTP/1.1 200 OK\r\n", "\r\n\r\necho:cd"},
        ExchangeCase{"refused_method", "GET /c/f HTTP/1.1\r\nHost: localhost\r\n\r\n",
                     "HTTP/1.1 405 Method Not Allowed\r\n", "\r\n\r\nmethod_not_allowed: call paths take POST\n"},
        ExchangeCase{"malformed_then_closed", call + "Content-Length: 1\r\n folded\r\n\r\nx",
                     "HTTP/1.1 400 Bad Request\r\n", "Connection: close\r\n"},
        ExchangeCase{"empty_lines_before_the_request", "\r\n\r\n" + call + "Content-Length: 5\r\n\r\nhello",
                     "HTTP/1.1 200 OK\r\n", "\r\n\r\necho:hello"},
        ExchangeCase{"empty_line_between_pipelined",
                     call + "Content-Length: 2\r\n\r\nab\r\n" + call + "Content-Length: 2\r\n\r\ncd",
                     "HTTP/1.1 200 OK\r\n", "\r\n\r\necho:cd"},
        ExchangeCase{"chunked_with_trailer", chunked + "3\r\nhel\r\n2\r\nlo\r\n0\r\nX-T: 1\r\n\r\n",
                     "HTTP/1.1 200 OK\r\n", "\r\n\r\necho:hello"},
        ExchangeCase{"last_chunk_ends_in_bare_lf", chunked + "3\r\nhel\r\n0\n\r\n",
                     "HTTP/1.1 400 Bad Request\r\n", bare_line_feed},
        ExchangeCase{"trailer_line_ends_in_bare_lf", chunked + "3\r\nhel\r\n0\r\nX-T: 1\n\r\n",
                     "HTTP/1.1 400 Bad Request\r\n", bare_line_feed},
        ExchangeCase{"empty_line_after_last_chunk_is_bare_lf", chunked + "0\r\n\n",
                     "HTTP/1.1 400 Bad Request\r\n", bare_line_feed},
        ExchangeCase{"chunk_size_line_ends_in_bare_lf", chunked + "3\nhel\r\n0\r\n\r\n",
                     "HTTP/1.1 400 Bad Request\r\n", bare_line_feed},
        ExchangeCase{"chunk_data_ends_in_bare_lf", chunked + "3\r\nhel\n0\r\n\r\n",
                     "HTTP/1.1 400 Bad Request\r\n", bare_line_feed}),
    [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

}  // namespace
