// HTTP/1.1 messages as the tests write and read them: requests to a server
// on 127.0.0.1, as Beast messages or as the raw bytes a hostile client
// would send, and the responses in the bytes a connection received, read
// with Beast's response parser.
//
// Plain functions of their arguments; any thread.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kyzor::http_test {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A request of `method` for `target` carrying `body`, with Host 127.0.0.1
// and, unless `content_type` is empty, that Content-Type. Its length is set
// when it is sent.
Request make_request(boost::beast::http::verb method, std::string target, std::string body = {},
                     const std::string& content_type = {});

// A POST of `body` to `target`, as make_request makes it.
inline Request post(std::string target, std::string body, const std::string& content_type = "application/json") {
  return make_request(boost::beast::http::verb::post, std::move(target), std::move(body), content_type);
}

// The bytes of a POST of `body` to `target` with Host 127.0.0.1, the
// Content-Type and Content-Length, and "Connection: close" unless
// `keep_alive`.
std::string post_request(const std::string& target, const std::string& body,
                         const std::string& content_type = "application/json", bool keep_alive = true);

// The responses in a run of received bytes, in order, interim ones
// (100 Continue) included.
struct ParsedResponses {
  std::vector<Response> responses;
  // What follows the last whole response: empty when the bytes end with
  // one; otherwise a response cut short or bytes that are none.
  std::string rest;

  std::vector<unsigned> statuses() const;
  std::vector<std::string> bodies() const;
};

// Parses `bytes`, all that a connection received: each response has to
// be whole and well formed to count. A last response whose body runs to
// the end of the connection (neither a length nor chunked) ends with the
// bytes.
ParsedResponses parse_responses(std::string_view bytes);

}  // namespace kyzor::http_test
