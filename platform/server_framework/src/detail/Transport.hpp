// What a connection does with its stream besides reading and writing, by
// stream type: here for the service's TCP socket; connection tests
// specialise it for their in-memory stream. Every operation ignores a
// failure (the connection is going away, or the option is only a hint).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional/optional.hpp>

#include <cstddef>
#include <string>
#include <utility>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace orv::master::detail {

template <class Stream>
struct Transport;

template <>
struct Transport<boost::asio::ip::tcp::socket> {
  using socket = boost::asio::ip::tcp::socket;

  // The client's address and port; none when the system does not tell.
  static boost::optional<boost::asio::ip::tcp::endpoint> peer(const socket& s) noexcept {
    boost::system::error_code ec;
    const auto endpoint = s.remote_endpoint(ec);
    if (ec) return boost::none;
    return endpoint;
  }
  // Small writes go out at once.
  static void set_no_delay(socket& s) noexcept {
    boost::system::error_code ignored;
    s.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  }
  // Ends the sending side: the client reads the end of the answer.
  static void shutdown_send(socket& s) noexcept {
    boost::system::error_code ignored;
    s.shutdown(socket::shutdown_send, ignored);
  }
  static void close(socket& s) noexcept {
    boost::system::error_code ignored;
    s.shutdown(socket::shutdown_both, ignored);
    s.close(ignored);
  }
  // Makes the coming close a reset, which drops what is not delivered yet.
  static void reset_on_close(socket& s) noexcept {
    boost::system::error_code ignored;
    s.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  }
  // The bytes received and not yet read.
  static std::size_t available(const socket& s, boost::system::error_code& ec) { return s.available(ec); }
  // The bytes written and not yet acknowledged by the client (0 when the
  // system does not tell).
  static std::size_t unacknowledged_bytes(socket& s) noexcept {
    int bytes = 0;
    if (::ioctl(s.native_handle(), SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<std::size_t>(bytes);
  }
  // Calls `handler(error_code)` once the socket fails (a reset), or with
  // operation_aborted when it closes first; possibly also for urgent data,
  // which failed() tells apart.
  template <class Handler>
  static void async_wait_failure(socket& s, Handler&& handler) {
    s.async_wait(socket::wait_error, std::forward<Handler>(handler));
  }
  // True when the socket has a pending error (and clears it).
  static bool failed(socket& s) noexcept {
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0;
  }
  // The client's end, "address:port" ("[v6]:port"); empty when unknown.
  static std::string peer_address(const socket& s) {
    boost::system::error_code ec;
    const auto peer = s.remote_endpoint(ec);
    if (ec) return {};
    const boost::asio::ip::address address = peer.address();
    const std::string text = address.to_string();
    return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(peer.port());
  }
};

}  // namespace orv::master::detail
