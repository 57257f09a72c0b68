/*
 * Exchanges HTTP with a server on the loopback address using blocking Asio and Beast calls, with a
 * new connection for each exchange. Well-formed requests go through http_exchange; http_raw sends
 * arbitrary bytes and collects what comes back, which parse_responses can then split into single
 * responses.
 */
#include "HttpTestClient.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace orv::in_veltra::test {

std::vector<HttpResponse> parse_responses(const std::string& bytes, std::string* rest) {
  namespace http = boost::beast::http;
  std::vector<HttpResponse> responses;
  std::size_t at = 0;
  while (at < bytes.size()) {
    http::response_parser<http::string_body> parser;
    // Without eager parsing, put stops after the header and the body would not be read in the same
    // call.
    parser.eager(true);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
    if (ec || !parser.is_done()) {
      // A body delimited by the end of the connection ends here.
      if (!ec && parser.is_header_done() && !parser.chunked() && !parser.content_length()) {
        parser.put_eof(ec);
        if (!ec) {
          responses.push_back(parser.release());
          at = bytes.size();
        }
      }
      // `at` still points to the start of the incomplete response, so `rest` receives it from its
      // first byte.
      break;
    }
    responses.push_back(parser.release());
    at += used;
  }
  if (rest != nullptr) *rest = bytes.substr(at);
  return responses;
}

HttpResponse http_exchange(std::uint16_t port, const HttpCall& call) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> request(call.method, call.target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, call.content_type);
  // set replaces a field of the same name, so a call may override the Host and Content-Type given
  // above.
  for (const auto& [name, value] : call.headers) request.set(name, value);
  request.body() = call.body;
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  HttpResponse response;
  http::read(socket, buffer, response);
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  return response;
}

std::string http_raw(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  boost::asio::write(socket, boost::asio::buffer(bytes));
  std::string received;
  char chunk[4096];
  for (;;) {
    boost::system::error_code ec;
    // A read that ends in an error may still report bytes, so they are appended before the error
    // is looked at. The loop ends only on an error or the end of the connection; the bytes sent
    // must therefore make the server close it.
    const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
    received.append(chunk, n);
    if (ec) break;
  }
  return received;
}

HttpResponse http_post(std::uint16_t port, const std::string& target, const std::string& body,
                       const std::string& content_type) {
  HttpCall call;
  call.target = target;
  call.body = body;
  call.content_type = content_type;
  return http_exchange(port, call);
}

}  // namespace orv::in_veltra::test
