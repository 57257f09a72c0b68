/*
 * Builds requests, as Beast messages or as raw text, and splits received bytes back into
 * responses. parse_responses() starts a new parser for each response and stops at the first one
 * cut short or malformed, whose bytes go to `rest`.
 */
#include "kyzor/http_test/Messages.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <limits>

namespace kyzor::http_test {

namespace http = boost::beast::http;

Request make_request(http::verb method, std::string target, std::string body, const std::string& content_type) {
  // Beast writes the version as a number: 11 is HTTP/1.1.
  Request request(method, std::move(target), 11);
  request.set(http::field::host, "127.0.0.1");
  if (!content_type.empty()) request.set(http::field::content_type, content_type);
  request.body() = std::move(body);
  return request;
}

std::string post_request(const std::string& target, const std::string& body, const std::string& content_type,
                         bool keep_alive) {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + content_type +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // HTTP/1.1 keeps a connection open by default, so only closing has to be stated.
  if (!keep_alive) request += "Connection: close\r\n";
  return request + "\r\n" + body;
}

std::vector<unsigned> ParsedResponses::statuses() const {
  std::vector<unsigned> result;
  for (const Response& response : responses) result.push_back(response.result_int());
  return result;
}

std::vector<std::string> ParsedResponses::bodies() const {
  std::vector<std::string> result;
  for (const Response& response : responses) result.push_back(response.body());
  return result;
}

ParsedResponses parse_responses(std::string_view bytes) {
  ParsedResponses result;
  std::size_t at = 0;
  while (at < bytes.size()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    // Lifts Beast's default limit, past which a large body would be an error and end up in `rest`.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done() && at + used < bytes.size()) {
      const std::size_t n = parser.put(boost::asio::buffer(bytes.data() + at + used, bytes.size() - at - used), ec);
      used += n;
      // need_more ends the loop too, since no further bytes will come.
      if (ec || n == 0) break;
    }
    if (!ec && !parser.is_done() && parser.is_header_done() && !parser.chunked() && !parser.content_length()) {
      parser.put_eof(ec);  // a body that runs to the end of the connection
    }
    if (ec || !parser.is_done()) break;
    result.responses.push_back(parser.release());
    // Moves only past whole responses: with one of 80 bytes followed by 30 bytes of another, `at`
    // stops at 80 and `rest` gets the 30.
    at += used;
  }
  result.rest = std::string(bytes.substr(at));
  return result;
}

}  // namespace kyzor::http_test
