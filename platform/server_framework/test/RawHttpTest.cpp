// Malformed and ambiguous requests sent as raw bytes: each is answered once
// with an error status and the connection closes; the server then serves a
// good request on a new connection. Also a request split at every byte.
#include "TestServer.hpp"
#include "kyzor/http_test/Connection.hpp"

#include <gtest/gtest.h>

namespace {

namespace http_test = kyzor::http_test;
using kyzor::http_test::Connection;
using orv::test::FakeBroker;
using orv::test::TestServer;

// One request as raw bytes and the status it must get. PrintTo makes GoogleTest show the name in
// place of the bytes, which can run to tens of kilobytes.
struct RawCase {
  std::string name;
  std::string bytes;
  unsigned status;
  friend void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }
};

// The value alone is 70 * 1024 = 71680 bytes. Both cases that use it expect 431; one leaves out
// the blank line that ends the head, so the server must answer on size without waiting for the
// end.
std::string big_header() { return "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"; }

// One server and one broker serve all the cases, so a case that left the server broken would make
// later ones fail too. The broker's call count runs on from case to case and is compared as a
// difference.
class RawHttpTest : public testing::TestWithParam<RawCase> {
 protected:
  static void SetUpTestSuite() {
    broker_ = new FakeBroker;
    server_ = new TestServer(broker_);
  }
  static void TearDownTestSuite() {
    // The server goes first: its destructor stops the service and joins the I/O thread, which may
    // use the broker until then.
    delete server_;
    server_ = nullptr;
    broker_.reset();
  }
  static boost::intrusive_ptr<FakeBroker> broker_;
  static TestServer* server_;
};
boost::intrusive_ptr<FakeBroker> RawHttpTest::broker_;
TestServer* RawHttpTest::server_ = nullptr;

TEST_P(RawHttpTest, OneErrorAnswerThenClose) {
  const RawCase& c = GetParam();
  const std::size_t calls_before = broker_->calls().size();
  // raw_exchange returns once the server has closed the connection.
  const std::string reply = http_test::raw_exchange(server_->port(), c.bytes);
  const auto parsed = http_test::parse_responses(reply);
  // The assertion guards the index below. One status and an empty rest show that bytes after the
  // bad part were not taken for a second request; in GzipAlone the body is itself written as a GET
  // request.
  ASSERT_EQ(parsed.statuses().size(), 1u) << reply;
  EXPECT_EQ(parsed.rest, "") << reply;
  EXPECT_EQ(parsed.statuses()[0], c.status) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  EXPECT_EQ(broker_->calls().size(), calls_before);  // nothing reached the broker

  // The refused connection must not affect others: a fresh one gets the broker's echo.
  auto client = Connection::open(server_->port());
  EXPECT_EQ(client.exchange(http_test::post("/c/f", "good")).body(), "echo:good");
}

// The start of a valid head, left without its ending blank line so that each case can add headers
// and then end it, or not.
const std::string call = "POST /c/f HTTP/1.1\r\nHost: localhost\r\n";
INSTANTIATE_TEST_SUITE_P(Cases, RawHttpTest, testing::Values(
    RawCase{"BadRequestLine", "GARBAGE\r\n\r\n", 400},
    RawCase{"BadVersion", "POST /c/f HTTP/9.9\r\nHost: localhost\r\n\r\n", 400},
    RawCase{"BadHeaderName", call + "Bad Name: x\r\n\r\n", 400},
    RawCase{"BadChunkSize", call + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
    RawCase{"ContentLengthAndChunked",
            call + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    RawCase{"ChunkedAndContentLength",
            call + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
    RawCase{"HugeHeaderBlock", call + big_header() + "\r\n", 431},
    RawCase{"HugeHeaderNeverEnding", call + big_header(), 431},
    RawCase{"TargetTooLong", "POST /c/" + std::string(9000, 'f') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
    RawCase{"GzipAlone", call + "Transfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400},
    RawCase{"ChunkedThenDeflate", call + "Transfer-Encoding: chunked, deflate\r\n\r\n0\r\n\r\n", 400},
    RawCase{"ChunkedChunked", call + "Transfer-Encoding: chunkedchunked\r\n\r\n0\r\n\r\n", 400},
    RawCase{"TwoTransferEncodings",
            call + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    RawCase{"ChunkedInHttp10",
            "POST /c/f HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    RawCase{"FoldedHeader", call + "X-A: one\r\n two\r\nContent-Length: 0\r\n\r\n", 400},
    RawCase{"FoldedContentLength", call + "Content-Length:\r\n 5\r\n\r\nhello", 400},
    RawCase{"ContentLengthList", call + "Content-Length: 5, 5\r\n\r\nhello", 400},
    RawCase{"TwoContentLengths", call + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400},
    RawCase{"SignedContentLength", call + "Content-Length: +5\r\n\r\nhello", 400},
    RawCase{"Http11WithoutHost", "POST /c/f HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
    RawCase{"TwoHosts", call + "Host: other\r\nContent-Length: 0\r\n\r\n", 400},
    RawCase{"LongChunkExtension",
            call + "Transfer-Encoding: chunked\r\n\r\n3;" + std::string(4096, 'x') + "\r\nabc\r\n0\r\n\r\n", 400}),
    [](const auto& info) { return info.param.name; });

// A good request whose bytes arrive split at every position is served.
TEST(RawHttpSplitTest, RequestSplitAtEveryByte) {
  boost::intrusive_ptr<FakeBroker> broker(new FakeBroker);
  TestServer server(broker);
  const std::string request =
      "POST /c/f HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n";
  // Starts at 1 and ends before size() so that neither part is empty. The request asks for the
  // connection to close, so each split opens its own. The chunks of 2 and 1 bytes must join to
  // "abc" wherever the cut falls, even inside a CRLF.
  for (std::size_t split = 1; split < request.size(); ++split) {
    auto client = Connection::open(server.port());  // without Nagle's delay: each write goes out alone
    ASSERT_TRUE(client.write(std::string_view(request).substr(0, split)));
    ASSERT_TRUE(client.write(std::string_view(request).substr(split)));
    EXPECT_EQ(client.receive().body(), "echo:abc") << "split at " << split;
  }
}

}  // namespace
