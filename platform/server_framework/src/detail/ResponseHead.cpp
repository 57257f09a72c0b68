/*
 * Assembles the bytes of an HTTP/1.1 response head in the caller's string: the status line, the
 * header lines that apply, the caller's own lines and the blank line that ends the head.
 */
#include "ResponseHead.hpp"

#include <ostream>  // used, not included, by the printing of Beast's status header

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace orv::master::detail {

void build_response_head(const ResponseHead& head, std::string& out) {
  namespace http = boost::beast::http;
  out.clear();
  // Room for any 64-bit value, which has at most 20 digits. The view that decimal returns points
  // into this buffer, so it must be appended before the next call overwrites it.
  char digits[24];
  const auto decimal = [&digits](std::size_t value) {
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string_view(digits, static_cast<std::size_t>(end - digits));
  };
  const auto reason = http::obsolete_reason(static_cast<http::status>(head.status));
  out.append("HTTP/1.1 ").append(decimal(head.status)).append(" ").append(reason.data(), reason.size()).append("\r\n");
  if (!head.content_type.empty()) out.append("Content-Type: ").append(head.content_type).append("\r\n");
  if (head.content_length) out.append("Content-Length: ").append(decimal(*head.content_length)).append("\r\n");
  // HTTP/1.1 keeps a connection open by default, so staying open needs a line only for an HTTP/1.0
  // client.
  if (!head.keep_alive) {
    out += "Connection: close\r\n";
  } else if (head.http10) {
    out += "Connection: keep-alive\r\n";
  }
  if (head.allow_any_origin) out += "Access-Control-Allow-Origin: *\r\n";
  out += head.extra_headers;
  out += "\r\n";
}

}  // namespace orv::master::detail
