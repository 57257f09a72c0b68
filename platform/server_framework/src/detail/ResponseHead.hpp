// The head of an answer: the status line and the header lines the service
// writes, from what the connection knows of the exchange. A pure function,
// so that the head's bytes can be checked on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::master::detail {

struct ResponseHead {
  unsigned status = 200;
  std::string_view content_type;              // no Content-Type line when empty
  std::optional<std::size_t> content_length;  // no Content-Length line when empty (204, a stream)
  bool keep_alive = true;                     // false: "Connection: close"
  bool http10 = false;                        // an HTTP/1.0 client kept alive is told so
  bool allow_any_origin = false;              // "Access-Control-Allow-Origin: *"
  std::string_view extra_headers;             // whole lines, each ending in CRLF
};

// Writes `head` to `out`, replacing what it held; its storage is reused, so
// that a head of the usual size allocates nothing once `out` has grown.
void build_response_head(const ResponseHead& head, std::string& out);

}  // namespace orv::master::detail
