// The reference HTTP server of the load benchmarks: a bare Boost.Beast server
// on one thread, the same library and thread count as the service it is
// compared with, doing nothing but HTTP. It is the anchor of the figures:
// the fastest the service could be on this machine.
//
//   kyzor_reference_server [--port N] [--echo]
//
// Every POST is answered 200; without --echo with a fixed small JSON body,
// with --echo with the body it received (same bytes, same Content-Type).
// Other methods get 405. Connections are kept alive; a connection that sends
// nothing for 30 s (or does not finish a request within that time) is
// closed. Prints "listening on port N" once it listens; stops on SIGINT or
// SIGTERM.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds read_timeout{30};
constexpr std::uint64_t body_limit = 2ull << 30;  // the large-array calls
constexpr std::string_view fixed_body = R"({"lhs":[1]})";
// Beast reads at most what the buffer can hold without growing (512 bytes
// at least, 64 KiB at most): a buffer left at its first size would read a
// large body a few hundred bytes at a time.
constexpr std::size_t read_buffer_bytes = 64 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, bool echo) : stream_(std::move(socket)), echo_(echo) {
    buffer_.reserve(read_buffer_bytes);
  }

  void start() {
    stream_.socket().set_option(tcp::no_delay(true));
    read();
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(body_limit);
    stream_.expires_after(read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      close();
      return;
    }
    http::request<http::string_body> request = parser_->release();
    response_.emplace();
    response_->version(request.version());
    response_->keep_alive(request.keep_alive());
    if (request.method() != http::verb::post) {
      response_->result(http::status::method_not_allowed);
      response_->set(http::field::content_type, "text/plain");
      response_->body() = "method_not_allowed\n";
    } else if (echo_) {
      response_->result(http::status::ok);
      const auto type = request.find(http::field::content_type);
      response_->set(http::field::content_type,
                     type == request.end() ? beast::string_view("application/octet-stream") : type->value());
      response_->body() = std::move(request.body());
    } else {
      response_->result(http::status::ok);
      response_->set(http::field::content_type, "application/json");
      response_->body().assign(fixed_body.data(), fixed_body.size());
    }
    response_->prepare_payload();
    stream_.expires_never();
    http::async_write(stream_, *response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    const bool keep_alive = response_->keep_alive();
    response_.reset();
    if (ec || !keep_alive) {
      close();
      return;
    }
    read();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const bool echo_;
  beast::flat_buffer buffer_;
  boost::optional<http::request_parser<http::string_body>> parser_;
  boost::optional<http::response<http::string_body>> response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, tcp::endpoint endpoint, bool echo) : acceptor_(io), echo_(echo) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        try {
          std::make_shared<Session>(std::move(socket), self->echo_)->start();
        } catch (const std::exception&) {
          // That client is dropped.
        }
      }
      self->accept();
    });
  }

  void close() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  tcp::acceptor acceptor_;
  const bool echo_;
};

int usage() {
  std::cerr << "usage: kyzor_reference_server [--port N] [--echo]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) return usage();
    } else if (arg == "--echo") {
      echo = true;
    } else {
      return usage();
    }
  }
  try {
    asio::io_context io(1);
    auto listener = std::make_shared<Listener>(
        io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), echo);
    listener->accept();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) {
      listener->close();
      io.stop();
    });
    std::cout << "listening on port " << listener->port() << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
