/*
 * Connecting, reading and writing are asynchronous Asio operations that run() drives to completion
 * on the connection's own io_context, so callers see blocking calls with a deadline. Bytes leave
 * the socket only in read_more(), which appends them to buffer_; the message readers and the raw
 * readers consume from there, so what follows one message waits for the next read. read_message()
 * does the parsing for both read_response(), which turns failures into a Reply, and receive(),
 * which throws them. A timeout closes the socket, after which only bytes already in buffer_ can
 * still be read.
 */
#include "kyzor/http_test/Connection.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <functional>
#include <utility>

namespace kyzor::http_test {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

// One message as read_message() read it: a response when `outcome` is
// answered, else what went wrong.
struct Connection::Received {
  // Starts as failed, which the malformed-response path in read_message() relies on.
  Reply::Outcome outcome = Reply::failed;
  std::string error;
  // Kept beside the text for receive() to throw; read_response() passes on only the text.
  error_code code;
  Response response;
};

namespace {

// The largest body a response may have: more than any test asks for.
constexpr std::uint64_t kBodyLimit = 256 * 1024 * 1024;

}  // namespace

Connection::Connection(std::uint16_t port, std::chrono::milliseconds op_deadline)
    : io_(std::make_shared<boost::asio::io_context>()), socket_(*io_), port_(port), op_deadline_(op_deadline) {}

Connection Connection::open(std::uint16_t port, std::chrono::milliseconds op_deadline) {
  Connection connection(port, op_deadline);
  // Calls connect_socket() rather than connect(), whose bool would lose the error code to throw.
  if (const error_code ec = connection.connect_socket()) {
    throw boost::system::system_error(ec, "connecting to 127.0.0.1:" + std::to_string(port));
  }
  return connection;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : io_(other.io_),
      socket_(std::move(other.socket_)),
      port_(other.port_),
      op_deadline_(other.op_deadline_),
      buffer_(std::move(other.buffer_)) {}

// Runs one asynchronous operation, started by `start` with a completion
// function, for at most the deadline; on expiry the socket is closed, which
// ends the operation.
template <class Start>
error_code Connection::run(Start&& start) {
  error_code result = boost::asio::error::timed_out;
  bool done = false;
  // An io_context that ran out of work stays stopped; without the restart, the second operation's
  // handler would not run.
  io_->restart();
  start(std::function<void(const error_code&)>([&](const error_code& ec) {
    result = ec;
    done = true;
  }));
  // Returns as soon as the operation's handler has run, so the deadline is only an upper limit.
  io_->run_for(op_deadline_);
  if (!done) {
    error_code ignored;
    socket_.close(ignored);
    io_->restart();
    io_->run();  // the abandoned operation's handler refers to this frame
    // The aborted handler has overwritten `result` by now, so the timeout is named explicitly.
    return boost::asio::error::timed_out;
  }
  return result;
}

error_code Connection::connect_socket() {
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port_);
  const error_code ec = run([&](std::function<void(const error_code&)> done) {
    // Opens the socket if needed; one the test opened beforehand is used as it is, with its
    // options.
    socket_.async_connect(endpoint, [done](const error_code& e) { done(e); });
  });
  if (ec) return ec;
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  return {};
}

bool Connection::connect() { return !connect_socket(); }

bool Connection::write(std::string_view bytes) {
  if (!socket_.is_open()) return false;
  const error_code ec = run([&](std::function<void(const error_code&)> done) {
    boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()),
                             [done](const error_code& e, std::size_t) { done(e); });
  });
  return !ec;
}

error_code Connection::read_more() {
  std::array<char, 64 * 1024> chunk;
  std::size_t received = 0;
  const error_code ec = run([&](std::function<void(const error_code&)> done) {
    // Completes with whatever has arrived, up to 64 KiB, so the deadline applies to each read and
    // not to a whole response.
    socket_.async_read_some(boost::asio::buffer(chunk), [&received, done](const error_code& e, std::size_t n) {
      received = n;
      done(e);
    });
  });
  buffer_.append(chunk.data(), received);
  // Bytes win over an error that came with them, so a caller handles the data first.
  return received > 0 ? error_code() : ec;
}

// Reads one response, interim or final. `bytes_before`: bytes of this
// exchange came already (an interim response), so that a connection
// closed now cut a response short.
Connection::Received Connection::read_message(bool bytes_before) {
  Received result;
  bool any_byte = bytes_before || !buffer_.empty();
  http::response_parser<http::string_body> parser;
  // Lets one put() go on from the header into the body instead of stopping after the header.
  parser.eager(true);
  parser.body_limit(kBodyLimit);
  for (;;) {
    if (!buffer_.empty()) {
      error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(buffer_), ec);
      buffer_.erase(0, used);
      // need_more only means that the bytes so far end inside a message; the loop goes on to read.
      if (ec && ec != http::error::need_more) {
        result.code = ec;
        result.error = "malformed response: " + ec.message();
        return result;
      }
      // With two responses in one read, this leaves the second in buffer_, and the next call
      // parses it without touching the socket.
      if (parser.is_done()) break;
      // The parser advanced and bytes remain, so it is offered them again before a read that might
      // wait for nothing.
      if (used > 0 && !buffer_.empty()) continue;
    }
    if (!socket_.is_open()) {
      result.outcome = any_byte ? Reply::failed : Reply::closed;
      result.code = boost::asio::error::not_connected;
      result.error = "connection closed";
      return result;
    }
    const error_code ec = read_more();
    any_byte = any_byte || !buffer_.empty();
    if (ec == boost::asio::error::timed_out) {
      result.outcome = Reply::timed_out;
      result.code = ec;
      result.error = "no response within the deadline";
      return result;
    }
    if (ec) {
      close();
      // A body with neither length nor chunking ends with the connection, and put_eof() completes
      // it. With Content-Length 10 and 4 bytes received, put_eof() reports an error instead, and
      // the response counts as cut short.
      if (ec == boost::asio::error::eof && parser.is_header_done()) {
        error_code eof_ec;
        parser.put_eof(eof_ec);
        if (!eof_ec && parser.is_done()) break;
      }
      result.outcome = any_byte ? Reply::failed : Reply::closed;
      result.code = ec;
      result.error = any_byte ? "response cut short: " + ec.message() : ec.message();
      return result;
    }
  }
  result.outcome = Reply::answered;
  result.response = parser.release();
  return result;
}

Reply Connection::read_response() {
  bool bytes_before = false;
  for (;;) {
    Received message = read_message(bytes_before);
    if (message.outcome != Reply::answered) {
      Reply reply;
      reply.outcome = message.outcome;
      reply.error = std::move(message.error);
      return reply;
    }
    Response& response = message.response;
    if (response.result_int() < 200) {  // an interim 100 Continue
      // A close after a 100 Continue is then reported as failed, not as closed without a byte.
      bytes_before = true;
      continue;
    }
    Reply reply;
    reply.outcome = Reply::answered;
    reply.status = response.result_int();
    reply.keep_alive = response.keep_alive();
    reply.retry_after = std::string(response[http::field::retry_after]);
    reply.retry_safe = std::string(response["Kyzor-Retry-Safe"]);
    reply.body = std::move(response.body());
    return reply;
  }
}

error_code Connection::read_until_closed(std::string* received) {
  for (;;) {
    const error_code ec = socket_.is_open() ? read_more() : boost::asio::error::not_connected;
    // Appended before the error is checked, so bytes left in buffer_ are handed over even when the
    // socket is already closed.
    if (received) received->append(buffer_);
    buffer_.clear();
    if (ec) {
      close();
      return ec;
    }
  }
}

bool Connection::wait_closed(std::string* received) {
  if (received) received->clear();
  // A socket closed before the call gives not_connected, which also counts as ended.
  return read_until_closed(received) != boost::asio::error::timed_out;
}

std::string Connection::read_until(std::string_view text) {
  // Searches the whole buffer after each read, so a `text` split between two reads is found.
  for (std::size_t end = buffer_.find(text); end == std::string::npos; end = buffer_.find(text)) {
    const error_code ec = socket_.is_open() ? read_more() : boost::asio::error::not_connected;
    if (ec) throw boost::system::system_error(ec, "reading until \"" + std::string(text) + "\"");
  }
  // For "ab\r\ncd" and "\r\n", `end` is 2 + 2 = 4: "ab\r\n" is returned and "cd" stays.
  const std::size_t end = buffer_.find(text) + text.size();
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end);
  return head;
}

bool Connection::closed_by_server() {
  // Unread bytes mean the server did send something, and a socket closed on this side says nothing
  // about the server.
  if (!buffer_.empty() || !socket_.is_open()) return false;
  const error_code ec = read_more();
  if (!buffer_.empty()) return false;
  if (ec) close();
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

void Connection::send(Request request) {
  // Sets Content-Length from the body, which make_request() leaves to this point.
  request.prepare_payload();
  const error_code ec = run([&](std::function<void(const error_code&)> done) {
    http::async_write(socket_, request, [done](const error_code& e, std::size_t) { done(e); });
  });
  if (ec) throw boost::system::system_error(ec, "sending the request");
}

Response Connection::receive() {
  Received message = read_message(false);
  if (message.outcome != Reply::answered) throw boost::system::system_error(message.code, message.error);
  return std::move(message.response);
}

void Connection::half_close() {
  error_code ignored;
  // Ends only the sending side; responses can still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void Connection::close() {
  error_code ignored;
  // Leaves buffer_ alone, so what was received before can still be read.
  socket_.close(ignored);
}

Response exchange(std::uint16_t port, Request request) {
  return Connection::open(port).exchange(std::move(request));
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes) {
  Connection connection = Connection::open(port);
  connection.write(bytes);  // when the server stops reading early, what it sent is still read
  std::string received;
  // The result is ignored: after a timeout, the bytes that did arrive are returned.
  connection.wait_closed(&received);
  return received;
}

}  // namespace kyzor::http_test
