/*
 * Tests the rules that decide about an HTTP request from its text alone: splitting a call path,
 * accepting a Host, finding where header blocks and chunk headers end, and turning an error code
 * into a status and body. No server or socket is involved; each function gets literal bytes and
 * its result is compared. Most rules are tables, where a case struct feeds one parameterized test,
 * so a new edge case is usually one more row. The byte scanners are given incomplete input too,
 * since "not yet ended" and "malformed" must be told apart.
 */
#include "../src/detail/HttpRules.hpp"

#include "orv/master/request_broker/error_code.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace {

using namespace orv::master::detail;

struct PathCase {
  // Becomes part of the test's name through the lambda that ends the instantiation, so it must be
  // unique in its table and hold only letters, digits and underscores.
  std::string name;
  std::string target;
  bool is_call;
  // Component and function are compared only when is_call is true; refused rows leave both empty.
  std::string component;
  std::string function;
  // googletest finds this overload by argument-dependent lookup and prints the short name instead
  // of the members when a case fails.
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};
class CallPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(CallPathTest, Parses) {
  const PathCase& c = GetParam();
  const auto path = parse_call_path(c.target);
  // Stops the case on a mismatch; the names are then read only if a path was parsed.
  ASSERT_EQ(bool(path), c.is_call);
  if (path) {
    EXPECT_EQ(path->component, c.component);
    EXPECT_EQ(path->function, c.function);
  }
}
// Splitting comes before percent-decoding: "/a%2Fb/f" has two segments and yields "a/b" and "f",
// whereas decoding first would give three and be refused like "/a/b/c". The query is cut off, a
// plus sign stays a plus, and an escape that is cut short or not hexadecimal refuses the whole
// path. Both segments must be non-empty, and a target that does not start with a slash is no call
// path.
INSTANTIATE_TEST_SUITE_P(Cases, CallPathTest, testing::Values(
    PathCase{"Plain", "/comp/fun", true, "comp", "fun"},
    PathCase{"Decoded", "/my%20comp/f%C3%BCn", true, "my comp", "f\xC3\xBCn"},
    PathCase{"EncodedSlashStaysInSegment", "/a%2Fb/f", true, "a/b", "f"},
    PathCase{"PlusIsLiteral", "/a+b/f", true, "a+b", "f"},
    PathCase{"QueryIgnored", "/c/f?x=1", true, "c", "f"},
    PathCase{"Root", "/", false, "", ""},
    PathCase{"OneSegment", "/comp", false, "", ""},
    PathCase{"ThreeSegments", "/a/b/c", false, "", ""},
    PathCase{"TrailingSlash", "/a/b/", false, "", ""},
    PathCase{"EmptyComponent", "//f", false, "", ""},
    PathCase{"BadEscape", "/a%zz/f", false, "", ""},
    PathCase{"TruncatedEscape", "/a/f%4", false, "", ""},
    PathCase{"AbsoluteForm", "http://h/a/b", false, "", ""},
    PathCase{"Asterisk", "*", false, "", ""}),
    [](const auto& info) { return info.param.name; });

struct HostCase {
  std::string name;
  std::string header;
  // What loopback_only() must answer; any() has to accept every row, even the empty header and the
  // bad port.
  bool loopback;
  friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
};
class HostTest : public testing::TestWithParam<HostCase> {};

TEST_P(HostTest, LoopbackPolicy) {
  EXPECT_EQ(HostPolicy::loopback_only().allows(GetParam().header), GetParam().loopback);
  EXPECT_TRUE(HostPolicy::any().allows(GetParam().header));
}
// The whole name counts, not its start, so "localhost.example.com" is refused. Case and a numeric
// port are ignored, while a port such as "abc" refuses the header. IPv6 addresses stand in
// brackets, and a mapped one is judged by the IPv4 address inside it. The short form "127.1" is
// refused: an IPv4 address needs its four parts.
INSTANTIATE_TEST_SUITE_P(Cases, HostTest, testing::Values(
    HostCase{"Localhost", "localhost", true},
    HostCase{"LocalhostPort", "LocalHost:8080", true},
    HostCase{"V4", "127.0.0.1", true},
    HostCase{"V4OtherLoopback", "127.4.5.6:99", true},
    HostCase{"V6", "[::1]", true},
    HostCase{"V6Port", "[::1]:9910", true},
    HostCase{"V4MappedLoopback", "[::ffff:127.0.0.1]", true},
    HostCase{"V4MappedPublic", "[::ffff:10.0.0.1]", false},
    HostCase{"Public", "example.com", false},
    HostCase{"RebindLookalike", "localhost.example.com", false},
    HostCase{"V4Public", "10.0.0.1:80", false},
    HostCase{"V6Public", "[2001:db8::1]", false},
    HostCase{"Empty", "", false},
    HostCase{"BadPort", "localhost:abc", false},
    HostCase{"ShortV4", "127.1", false}),
    [](const auto& info) { return info.param.name; });

TEST(HostPolicy, ListedHostsAddToLoopbackNames) {
  EXPECT_TRUE(HostPolicy::any().allows("anything.example"));
  // Listed entries are normalized like the header: " Other.Example:80" loses its space, capitals
  // and port, so it matches "other.example" with no port given.
  const HostPolicy listed = HostPolicy::loopback_and({"myhost", " Other.Example:80"});
  EXPECT_TRUE(listed.allows("myhost:9910"));
  EXPECT_TRUE(listed.allows("other.example"));
  EXPECT_TRUE(listed.allows("localhost"));
  EXPECT_FALSE(listed.allows("evil.example"));
  EXPECT_FALSE(HostPolicy::loopback_only().allows("myhost"));
}

// A refusal quotes the Host it received and says what is served: the
// caller's words when given, else the names.
TEST(HostPolicy, RefusalReasonQuotesTheHostAndSaysWhatIsServed) {
  EXPECT_EQ(HostPolicy::loopback_only().refusal_reason("evil.example:80", true),
            "The Host \"evil.example:80\" is not served here: this server serves loopback names (localhost, "
            "127.0.0.1, [::1]) only.\n");
  // Control characters of the received Host appear escaped, so a CR LF in it cannot break the line
  // of the answer. The listed names appear in their normalized form, lower case and without port.
  EXPECT_EQ(HostPolicy::loopback_and({"Kyzor.Test", "b.example:8080"}).refusal_reason("evil\r\n", true),
            "The Host \"evil\\r\\n\" is not served here: this server serves loopback names (localhost, 127.0.0.1, "
            "[::1]) and kyzor.test, b.example.\n");
  // The flag tells whether a Host header was there at all; with false the text says it is missing
  // instead of quoting an empty name.
  EXPECT_EQ(HostPolicy::loopback_and({"kyzor.test"}, "the names of the test (kyzor.test)").refusal_reason("", false),
            "The request has no Host header: this server serves the names of the test (kyzor.test).\n");
  EXPECT_EQ(HostPolicy::any().rule(), "any Host");
}

TEST(HostPolicy, LoopbackListeningAddressesIncludeV4Mapped) {
  for (const char* text : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_address(boost::asio::ip::make_address(text))) << text;
  }
  for (const char* text : {"0.0.0.0", "::", "10.1.2.3", "::ffff:10.1.2.3", "::127.0.0.1"}) {
    EXPECT_FALSE(is_loopback_address(boost::asio::ip::make_address(text))) << text;
  }
}

TEST(RawHeader, FindsEndAndFoldedLines) {
  // The end lies just past the blank line: 14 + 2 bytes of request line, 7 of Host and 4 for the
  // two CRLFs make 27, where "rest" begins.
  EXPECT_EQ(find_header_end("GET / HTTP/1.1\r\nHost: a\r\n\r\nrest"), std::size_t{27});
  EXPECT_FALSE(find_header_end("GET / HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_TRUE(has_folded_line("GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"));
  EXPECT_TRUE(has_folded_line("GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n"));
  EXPECT_FALSE(has_folded_line("GET / HTTP/1.1\r\nX: a b\r\n\r\n"));
  EXPECT_TRUE(has_bare_line_feed("GET / HTTP/1.1\nHost: a\r\n"));
  // A line feed as the very first byte has no CR before it, so it is bare too.
  EXPECT_TRUE(has_bare_line_feed("\nGET"));
  EXPECT_FALSE(has_bare_line_feed("GET / HTTP/1.1\r\nHost: a\r\n\r"));
  // The count is in bytes, two for each complete CRLF. A lone CR at the end is not counted yet,
  // and a bare LF ends the count at once.
  EXPECT_EQ(leading_empty_lines("\r\n\r\nPOST"), 4u);
  EXPECT_EQ(leading_empty_lines("\r\n\r"), 2u);
  EXPECT_EQ(leading_empty_lines("\n\r\n"), 0u);
}

// Where a chunk header is due: complete (and where it ends) or not, with a
// bare LF or without; what follows the header (the chunk's data) is not
// looked at.
struct ChunkHeaderCase {
  std::string name;
  std::string bytes;
  // True when the bytes begin where a chunk's data has just ended, so that the CRLF closing the
  // data comes before the size line.
  bool after_chunk_data;
  int state;        // a ChunkHeaderScan state
  std::size_t end;  // when complete
  friend void PrintTo(const ChunkHeaderCase& c, std::ostream* os) { *os << c.name; }
};
class ChunkHeaderTest : public testing::TestWithParam<ChunkHeaderCase> {};

TEST_P(ChunkHeaderTest, Scans) {
  const ChunkHeaderCase& c = GetParam();
  const ChunkHeaderScan scan = scan_chunk_header(c.bytes, c.after_chunk_data);
  EXPECT_EQ(scan.state, c.state);
  if (c.state == ChunkHeaderScan::complete) {
    EXPECT_EQ(scan.end, c.end);
  }
}

// Short names for the table below; as plain int they also compare with the state field.
constexpr int incomplete = ChunkHeaderScan::incomplete;
constexpr int complete = ChunkHeaderScan::complete;
constexpr int bare = ChunkHeaderScan::bare_line_feed;

// The end counts from the first byte given. "\r\n3\r\n" ends at 2 + 1 + 2 = 5, and the line feeds
// after it are data. A size of zero, however many zeros, also needs its trailer and empty line:
// "000;e\r\n", "X: 1\r\n" and "\r\n" make 7 + 6 + 2 = 15. "01" is not zero, so its header ends
// with its own line, at 8. In "x3\r\n" the two bytes where a CRLF is due are something else, and
// the scan is complete right after them, at 2.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkHeaderTest, testing::Values(
    ChunkHeaderCase{"SizeLine", "3\r\nab\nc", false, complete, 3},
    ChunkHeaderCase{"SizeLineWithLeadingZeros", "01;x=y\r\n", false, complete, 8},
    ChunkHeaderCase{"SizeLineNotEnded", "3;x=y", false, incomplete, 0},
    ChunkHeaderCase{"SizeLineBareLf", "3\nabc", false, bare, 0},
    ChunkHeaderCase{"AfterData", "\r\n3\r\n\n\n\n", true, complete, 5},
    ChunkHeaderCase{"AfterDataHalfACrlf", "\r", true, incomplete, 0},
    ChunkHeaderCase{"AfterDataBareLf", "\n3\r\nabc", true, bare, 0},
    ChunkHeaderCase{"AfterDataOtherBytes", "x3\r\n", true, complete, 2},
    ChunkHeaderCase{"LastChunk", "\r\n0\r\n\r\nPOST", true, complete, 7},
    ChunkHeaderCase{"LastChunkOfZerosWithTrailer", "000;e\r\nX: 1\r\n\r\n", false, complete, 15},
    ChunkHeaderCase{"LastChunkWithoutItsEmptyLine", "0\r\n\r", false, incomplete, 0},
    ChunkHeaderCase{"LastChunkBareLf", "0\n\r\n", false, bare, 0},
    ChunkHeaderCase{"TrailerNotEnded", "0\r\nX: 1\r\nY: 2", false, incomplete, 0},
    ChunkHeaderCase{"TrailerBareLf", "0\r\nX: 1\r\nY: 2\n", false, bare, 0},
    ChunkHeaderCase{"EmptyLineBareLf", "0\r\nX: 1\r\n\n", false, bare, 0}),
    [](const auto& info) { return info.param.name; });

struct StatusCase {
  std::string name;
  boost::system::error_code code;
  unsigned status;
  std::string body_prefix;
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};
class StatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, Maps) {
  const ErrorAnswer a = answer_for(GetParam().code);
  EXPECT_EQ(a.status, GetParam().status);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(a.body.rfind(GetParam().body_prefix, 0), 0u) << a.body;
}
using wc = orv::worker_protocol::error_code;
using bc = orv::master::request_broker::error_code;
// Unknown components and functions give 404, requests that cannot be understood 400, and failures
// on the serving side 500. A code from a foreign category, here the system one, becomes a plain
// 500 "internal_error". The PayloadTooLarge row also pins the form of the line: name, colon,
// message.
INSTANTIATE_TEST_SUITE_P(Cases, StatusTest, testing::Values(
    StatusCase{"ComponentNotFound", bc::component_not_found(), 404, "component_not_found"},
    StatusCase{"WorkTypeError", wc::work_type_error(), 404, "work_type_error"},
    StatusCase{"InvalidJson", wc::invalid_json(), 400, "invalid_json"},
    StatusCase{"InvalidMessage", wc::invalid_message(), 400, "invalid_message"},
    StatusCase{"NoNargout", wc::no_nargout(), 400, "no_nargout"},
    StatusCase{"NoRhs", wc::no_rhs(), 400, "no_rhs"},
    StatusCase{"InvalidRhs", wc::invalid_rhs(), 400, "invalid_rhs"},
    StatusCase{"UnknownError", wc::unknown_error(), 500, "unknown_error"},
    StatusCase{"ReturnTypeNotSupported", wc::return_type_not_supported(), 500, "return_type_not_supported"},
    StatusCase{"SerializationError", bc::serialization_error(), 500, "serialization_error"},
    StatusCase{"ServiceBusy", bc::service_busy(), 503, "service_busy"},
    StatusCase{"PayloadTooLarge", bc::payload_too_large(), 413, "payload_too_large: the body exceeds the size limit"},
    StatusCase{"OtherCategory", boost::system::error_code(105, boost::system::system_category()), 500,
               "internal_error"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
