// Settings of the HTTP listener that make_http_service opens. Plain data,
// copied into the service when it is made.
//
// Beside the address and port, the settings carry the Host check and the
// service's limits and timeouts. Each limit has a safe default; none can be
// switched off (a zero timeout, rate or limit is taken as the default).
// Tests shorten the timeouts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::config {

struct HttpSettings {
  // The TCP port to listen on; 0 takes a free port (the environment's
  // http_port() then tells which).
  std::uint16_t port = 0;
  // The IPv4 or IPv6 address to listen on, as text; empty is 127.0.0.1.
  std::string address = "127.0.0.1";

  // The Host check against DNS rebinding. When on, a request whose Host
  // header names neither a loopback name (localhost, 127.x.x.x, [::1], with
  // or without a port) nor one of `allowed_hosts` (compared case-insensitive,
  // ports ignored), or that has no Host (HTTP/1.0), is answered 403, the
  // Host received and `host_rule` on the line after the first. Off, any
  // Host is taken.
  bool check_host = true;
  std::vector<std::string> allowed_hosts;
  // Which Host names are served, in words, completing the sentence "this
  // server serves ..." (for example "loopback names (localhost, 127.0.0.1,
  // [::1]) and the names in SOME_SETTING (a.example)"): says where the
  // names come from. Empty: the service words it from `allowed_hosts`.
  std::string host_rule;

  // The addresses of proxies whose word on the client is taken: the request
  // log record of a request that comes from one of them names its
  // X-Forwarded-For and X-Request-Id beside the peer address. IPv4 or IPv6
  // addresses as text; none by default (a header any client can send says
  // nothing).
  std::vector<std::string> trusted_proxies;

  // A connection that has sent no byte of a new request for this long, or
  // whose request's header block is not complete this long after its first
  // byte, is closed.
  std::chrono::milliseconds header_timeout{30000};
  // A request body that makes no progress (no byte arrives) for this long
  // closes the connection.
  std::chrono::milliseconds body_timeout{30000};
  // Writing a response (or the interim 100 Continue line) that makes no
  // progress (the socket takes no byte) for this long closes the
  // connection. It counts from the last progress, so a client that reads a
  // long answer slowly but steadily is not cut off.
  std::chrono::milliseconds write_timeout{30000};
  // A stop ends within this long: requests still unanswered when nine
  // tenths of it have passed are answered 503, and connections still open
  // when nineteen twentieths have passed are closed, answered or not.
  std::chrono::milliseconds stop_timeout{10000};

  // The slowest a client may send a request's header block, send its body
  // or read its answer: once `min_rate_grace` has passed since the first
  // byte of the header block, since the body began or since the answer
  // began, the bytes so far must average at least `min_bytes_per_second`
  // over that time, else the connection is reset. The average does not
  // start again with each byte, so trickling cannot hold a connection.
  std::chrono::milliseconds min_rate_grace{3000};
  std::size_t min_bytes_per_second = 4096;

  // The request line and header block together, in bytes (431 beyond).
  std::size_t max_header_bytes = 64 * 1024;
  // The request target, in bytes (414 beyond).
  std::size_t max_target_bytes = 8 * 1024;
  // The bytes of one chunk extension (400 beyond).
  std::size_t max_chunk_extension_bytes = 256;
  // Connections open at once; 0 (the default) takes three quarters of the
  // process's descriptor limit, at most 65536, after make_http_service has
  // raised the soft limit to the hard one; a number given is held to three
  // quarters of the descriptor limit too. At the limit, the connection
  // furthest from completing a request is closed to make room for the new
  // one: first one that has never sent a byte and has been open for a tenth
  // of `idle_before_eviction`, the oldest first; then one kept alive whose
  // last answer is five times `idle_before_eviction` old, the longest idle
  // first (either ends its side and drops what its client still sends for
  // a short while, so that a request sent meanwhile meets a clean close);
  // else (with a reset) the one whose request (or answer) has come (or
  // gone) at the lowest average rate. A connection whose request is
  // complete and awaits its answer, one idle for less than those times or
  // with bytes waiting to be read, is never closed so; when only such
  // connections are open, the new one waits to be taken in until one of
  // them closes or may be closed.
  std::size_t max_connections = 0;
  std::chrono::milliseconds idle_before_eviction{1000};

  // The bytes of answers the service holds at once that their clients have
  // not read yet (an answer counts from the moment it is handed over until
  // it is written). At or past the bound, new call requests are answered
  // 503 with Retry-After before their body is read; while such requests
  // have been turned away in the last two seconds, connections whose answer
  // has not moved for `idle_before_eviction` (the socket took no byte of it
  // and the client took none out of the socket's send queue) are reset, the
  // largest answer first, until the bytes held are under the bound again.
  // With nothing turned away, no answer is dropped, however large.
  std::size_t max_answer_bytes = std::size_t{512} * 1024 * 1024;
};

}  // namespace orv::config
