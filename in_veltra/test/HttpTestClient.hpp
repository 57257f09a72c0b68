// A small synchronous HTTP/1.1 client for the tests: one request per
// connection to 127.0.0.1, read until the response is complete.
#pragma once

#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace orv::in_veltra::test {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct HttpCall {
  std::string target;              // "/component/function"
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields
  boost::beast::http::verb method = boost::beast::http::verb::post;
};

// Sends `call` to 127.0.0.1:`port` and returns the response.
// Throws boost::system::system_error when the exchange fails.
HttpResponse http_exchange(std::uint16_t port, const HttpCall& call);

// Sends `bytes` as they stand to 127.0.0.1:`port` and returns everything
// received until the server closes the connection.
// Throws boost::system::system_error when connecting or writing fails.
std::string http_raw(std::uint16_t port, const std::string& bytes);

// The responses in `bytes`, as a connection received them, parsed one after
// the other; `rest` receives what follows the last whole response (empty
// when the bytes end with one).
std::vector<HttpResponse> parse_responses(const std::string& bytes, std::string* rest = nullptr);

// The same for a POST of `body` to `target`.
HttpResponse http_post(std::uint16_t port, const std::string& target, const std::string& body,
                       const std::string& content_type = "application/json");

}  // namespace orv::in_veltra::test
