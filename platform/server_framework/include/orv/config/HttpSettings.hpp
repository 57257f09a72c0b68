// Settings of the HTTP listener that make_http_service opens. Plain data,
// copied into the service when it is made.
//
// Beside the port, the settings carry the service's limits and timeouts.
// Each has a safe default; none can be switched off (a zero timeout or
// limit is taken as the default). Tests shorten the timeouts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orv::config {

struct HttpSettings {
  // The TCP port to listen on; 0 takes a free port (the environment's
  // http_port() then tells which).
  std::uint16_t port = 0;

  // A connection that has sent no byte of a new request for this long, or
  // that has not completed its header block within it, is closed.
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

  // The request line and header block together, in bytes (431 beyond).
  std::size_t max_header_bytes = 64 * 1024;
  // The request target, in bytes (414 beyond).
  std::size_t max_target_bytes = 8 * 1024;
  // The bytes of one chunk extension (400 beyond).
  std::size_t max_chunk_extension_bytes = 256;
  // Connections open at once. At the limit, the connection that has waited
  // longest for the first byte of a request (a new or a kept-alive one) is
  // closed to make room for the new one; when no connection is waiting so,
  // the new one is closed right after accept.
  std::size_t max_connections = 256;
};

}  // namespace orv::config
