#include "../src/detail/ResponseHead.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orv::master::detail::build_response_head;
using orv::master::detail::ResponseHead;

struct HeadCase {
  std::string name;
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

INSTANTIATE_TEST_SUITE_P(
    Heads, ResponseHeadTest,
    testing::Values(
        HeadCase{"kept_alive",
                 [] {
                   ResponseHead h;
                   h.status = 200;
                   h.content_type = "application/json";
                   h.content_length = 12;
                   return h;
                 }(),
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"},
        HeadCase{"no_content_has_no_length",
                 [] {
                   ResponseHead h;
                   h.status = 204;
                   h.allow_any_origin = true;
                   h.extra_headers = "Access-Control-Max-Age: 600\r\n";
                   return h;
                 }(),
                 "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Max-Age: 600\r\n\r\n"},
        HeadCase{"closing_error",
                 [] {
                   ResponseHead h;
                   h.status = 503;
                   h.content_type = "text/plain";
                   h.content_length = 0;
                   h.keep_alive = false;
                   h.extra_headers = "Retry-After: 1\r\n";
                   return h;
                 }(),
                 "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
                 "Connection: close\r\nRetry-After: 1\r\n\r\n"},
        HeadCase{"http10_kept_alive",
                 [] {
                   ResponseHead h;
                   h.status = 404;
                   h.content_length = 1234567890123;
                   h.http10 = true;
                   return h;
                 }(),
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 1234567890123\r\nConnection: keep-alive\r\n\r\n"},
        HeadCase{"http10_closing_says_close_only",
                 [] {
                   ResponseHead h;
                   h.status = 200;
                   h.content_length = 0;
                   h.keep_alive = false;
                   h.http10 = true;
                   return h;
                 }(),
                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        HeadCase{"stream",
                 [] {
                   ResponseHead h;
                   h.status = 200;
                   h.content_type = "text/event-stream";
                   h.keep_alive = false;
                   return h;
                 }(),
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"}),
    [](const testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

}  // namespace
