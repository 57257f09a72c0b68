// The tests' HTTP/1.1 client: one connection to 127.0.0.1 whose every
// operation ends within its deadline, responses read with Beast's response
// parser.
//
// Two sets of operations share the connection and what it has received.
// Those on raw bytes (write, read_response, exchange of a string) report how
// an exchange ended, for tests in which a refusal or a timeout is the
// outcome looked for; those on Beast messages (send, receive, exchange of
// a Request) throw, for tests in which any failure of the exchange is the
// test's failure.
//
// Thread safety: a Connection is used by one thread at a time; separate
// connections on separate threads are independent.
#pragma once

#include "kyzor/http_test/Messages.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kyzor::http_test {

// How long an operation of a connection may take when the test names no
// deadline: a guard against a hung test, not a timing.
inline constexpr std::chrono::milliseconds kGuardDeadline{20000};

// The end of one exchange as a client saw it: a final response (interim
// 100 Continue responses are skipped); the connection closed before any
// byte of a response; no response within the deadline; or a response cut
// short or malformed.
struct Reply {
  enum Outcome { answered, closed, timed_out, failed } outcome = failed;
  unsigned status = 0;
  std::string body;
  std::string error;             // what went wrong, for messages
  bool keep_alive = false;       // an answer that leaves the connection open
  std::string retry_after = {};  // the Retry-After header, if any
  std::string retry_safe = {};   // the Kyzor-Retry-Safe header, if any
};

class Connection {
 public:
  // A connection to 127.0.0.1:`port`, not connected yet (connect() does,
  // so that socket options can be set on socket() first).
  Connection(std::uint16_t port, std::chrono::milliseconds op_deadline = kGuardDeadline);
  // A connection already connected.
  // Throws boost::system::system_error when connecting fails.
  static Connection open(std::uint16_t port, std::chrono::milliseconds op_deadline = kGuardDeadline);
  ~Connection();
  // Takes over `other`'s socket and what it has received; `other` is left
  // closed.
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;

  // False when the server refused or did not accept in time.
  bool connect();
  // False when the bytes could not all be written in time.
  bool write(std::string_view bytes);
  // Reads the next final response.
  Reply read_response();
  Reply exchange(std::string_view request) {
    if (!write(request)) return Reply{Reply::closed, 0, "", "write failed"};
    return read_response();
  }
  // Reads until the connection ends and returns how: end of file, a reset
  // or another error of the read, or timed_out when a read outlasts the
  // deadline. What arrived meanwhile, after what was received and not yet
  // read, is appended to `received` when given.
  boost::system::error_code read_until_closed(std::string* received = nullptr);
  // The same, true when the connection ended in time; `received`, when
  // given, holds only what the call read.
  bool wait_closed(std::string* received = nullptr);
  // Reads until the bytes hold `text` and returns them up to its end; what
  // follows stays for the next read.
  // Throws boost::system::system_error when the connection ends or a read
  // outlasts the deadline first.
  std::string read_until(std::string_view text);
  // True when the server closes the connection (an end of file or a reset)
  // before sending anything more.
  bool closed_by_server();

  // Writes `request`, its payload prepared.
  // Throws boost::system::system_error when that fails or takes too long.
  void send(Request request);
  // Reads the next response, an interim one included.
  // Throws boost::system::system_error when none comes whole in time.
  Response receive();
  Response exchange(Request request) {
    send(std::move(request));
    return receive();
  }

  void half_close();
  void close();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  struct Received;
  template <class Start>
  boost::system::error_code run(Start&& start);
  // Connects, without Nagle's delay; returns the error.
  boost::system::error_code connect_socket();
  Received read_message(bool bytes_before);
  // Reads what arrives next into buffer_; returns the read's error.
  boost::system::error_code read_more();

  // Shared with a connection moved from this one, whose emptied socket
  // still refers to it.
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::ip::tcp::socket socket_;
  std::uint16_t port_;
  std::chrono::milliseconds op_deadline_;
  std::string buffer_;  // received, not yet read
};

// Sends `request` on a new connection and returns the response.
// Throws boost::system::system_error when the exchange fails.
Response exchange(std::uint16_t port, Request request);

// A POST of `body` to `target` (see post()) on a new connection.
// Throws boost::system::system_error when the exchange fails.
inline Response http_post(std::uint16_t port, std::string target, std::string body,
                          const std::string& content_type = "application/json") {
  return exchange(port, post(std::move(target), std::move(body), content_type));
}

// Sends `bytes` as they stand on a new connection and returns everything
// received until the server closes it (reading stops at the guard
// deadline). A write the server cuts short is not an error: what it
// answered is in the bytes.
// Throws boost::system::system_error when connecting fails.
std::string raw_exchange(std::uint16_t port, std::string_view bytes);

}  // namespace kyzor::http_test
