/*
 * Compares the heads written by build_response_head with the exact bytes expected. The table sets
 * up each head through chained setters that change only what differs from the defaults, and one
 * parameterized test builds it and compares the whole string, so the order of the lines counts as
 * much as their text.
 */
#include "../src/detail/ResponseHead.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orv::master::detail::build_response_head;
using orv::master::detail::ResponseHead;

// A head in the table: the status, then what differs from the defaults.
struct Head : ResponseHead {
  // The setters below return the Head itself, so a case reads as one chain.
  explicit Head(unsigned s) { status = s; }
  Head& type(std::string_view t) { content_type = t; return *this; }
  Head& length(std::size_t n) { content_length = n; return *this; }
  Head& closing() { keep_alive = false; return *this; }
  Head& from_http10() { http10 = true; return *this; }
  Head& any_origin() { allow_any_origin = true; return *this; }
  Head& extra(std::string_view lines) { extra_headers = lines; return *this; }
};

struct HeadCase {
  std::string name;
  // A Head from the table is cut down to its base here; nothing is lost, as Head adds no fields.
  ResponseHead head;
  std::string expected;
  friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};
class ResponseHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHeadTest, WritesTheLinesInOrder) {
  const HeadCase& c = GetParam();
  // What the string held before is replaced, not appended to.
  std::string out = "left over from the last answer";
  build_response_head(c.head, out);
  EXPECT_EQ(out, c.expected);
}

// Content-Length depends on a length being set, not on its value: length(0) writes
// "Content-Length: 0", and no length writes no line. Without closing(), HTTP/1.1 gets no
// Connection line while HTTP/1.0 gets keep-alive. The extra lines bring their own CRLF and come
// last before the blank line.
INSTANTIATE_TEST_SUITE_P(
    Heads, ResponseHeadTest,
    testing::Values(
        HeadCase{"kept_alive",
                 Head(200).type("application/json").length(12),
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"},
        HeadCase{"no_content_has_no_length",
                 Head(204).any_origin().extra("Access-Control-Max-Age: 600\r\n"),
                 "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Max-Age: 600\r\n\r\n"},
        HeadCase{"closing_error",
                 Head(503).type("text/plain").length(0).closing().extra("Retry-After: 1\r\n"),
                 "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                 "Connection: close\r\nRetry-After: 1\r\n\r\n"},
        HeadCase{"http10_kept_alive",
                 Head(404).length(1234567890123).from_http10(),
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 1234567890123\r\nConnection: keep-alive\r\n\r\n"},
        HeadCase{"http10_closing_says_close_only",
                 Head(200).length(0).closing().from_http10(),
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        HeadCase{"stream",
                 Head(200).type("text/event-stream").closing(),
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"}),
    [](const testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

}  // namespace
