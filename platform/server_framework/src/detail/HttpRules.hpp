// The HTTP service's pure decisions, kept apart from the I/O so they can be
// tested one by one: reading a call path, the Host check, the raw header
// checks that Beast does not make, and the status of a failure.
//
// Everything here is stateless or immutable after construction and may be
// used from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orv::master::detail {

// Decodes %XX escapes; any other byte stands for itself ('+' too). Empty
// for a '%' not followed by two hex digits.
boost::optional<std::string> percent_decode(std::string_view text);

// The two names of a call path "/<component>/<function>" (the query, if any,
// ignored), percent-decoded. Empty unless the path has exactly two
// non-empty segments that decode.
struct CallPath {
  std::string component;
  std::string function;
};
boost::optional<CallPath> parse_call_path(std::string_view target);

// The host part of a Host header value, lower-cased, without port; an IPv6
// literal keeps its brackets ("[::1]"). Empty for a value that is not
// host[:port] or [v6][:port].
boost::optional<std::string> host_of(std::string_view host_header);

// True for a loopback address: 127.x.x.x, ::1, and 127.x.x.x mapped into
// IPv6 (::ffff:127.0.0.1), which a socket on it reaches just the same.
bool is_loopback_address(const boost::asio::ip::address& address);

// True for localhost and the loopback addresses of is_loopback_address
// (IPv6 in brackets: [::1]), after host_of.
bool is_loopback_host(std::string_view host);

// Which Host headers the service accepts, and how a refusal says so.
class HostPolicy {
 public:
  // Accepts every Host header.
  static HostPolicy any();
  // Accepts loopback names only.
  static HostPolicy loopback_only(std::string rule = {});
  // Accepts loopback names and `names` (compared lower-case, ports ignored).
  // `rule` words what is served (HttpSettings::host_rule); empty: rule()
  // words it from the names.
  static HostPolicy loopback_and(std::vector<std::string> names, std::string rule = {});

  bool allows(std::string_view host_header) const;

  // What is served, completing "this server serves ...", without a final
  // full stop: the rule given, else "loopback names (localhost, 127.0.0.1,
  // [::1])" and the names.
  std::string rule() const;
  // The reason line of the 403 for a request whose Host header is
  // `host_header` (`present` false: it has none): the Host received,
  // quoted, and the rule.
  std::string refusal_reason(std::string_view host_header, bool present) const;

 private:
  bool check_ = false;
  std::vector<std::string> names_;
  std::string rule_;
};

// The end of the header block (the offset just past the blank line) in the
// raw bytes of a request, if the blank line is there.
boost::optional<std::size_t> find_header_end(std::string_view bytes);

// True when a header line of `header_block` (the bytes up to find_header_end)
// is an obs-fold continuation (starts with a space or a tab).
bool has_folded_line(std::string_view header_block);

// True when `bytes` (the start of a header block, complete or not) hold a
// line feed that no carriage return precedes. Such requests are refused at
// once rather than left waiting for a blank line that never comes.
bool has_bare_line_feed(std::string_view bytes);

// The bytes of the empty lines (CRLF) at the start of `bytes`, which are
// skipped before a request line.
std::size_t leading_empty_lines(std::string_view bytes);

// Where a chunk header stands in `bytes`, which begin where it is due
// (after a chunk's data when `after_chunk_data`, with the CRLF that ends
// that data): the header is the chunk-size line, and for the last chunk (a
// size of zeros) its trailer section up to the empty line. `bare_line_feed`
// when a line feed that no carriage return precedes comes before the
// header's end: as for a header block, such bytes are refused at once
// rather than left waiting for a CRLF that never comes. `complete` (with
// `end` just past the header) also for bytes that are no chunk header at
// all, which the parser refuses.
struct ChunkHeaderScan {
  enum { incomplete, complete, bare_line_feed } state;
  std::size_t end = 0;
};
ChunkHeaderScan scan_chunk_header(std::string_view bytes, bool after_chunk_data);

// The HTTP status and the leading line (without its newline) of the
// text/plain body that answer a failure code: "<code name>: <message>".
struct ErrorAnswer {
  unsigned status;
  std::string body;
};
ErrorAnswer answer_for(const boost::system::error_code& ec);

// The text/plain body of an error answer: `first_line` and a newline, then,
// when `reason` is not empty, the reason cut to max_error_reason_bytes and
// ending in a newline.
std::string error_body(std::string_view first_line, std::string_view reason);

// The busy answer (503): its body, "service_busy: " followed by `reason`
// (the code's message when empty), whose first line completes the leading
// line, cut to max_error_reason_bytes and ending in a newline; and its
// headers: when to try again, and that sending it again is safe (the
// request was refused before any of it ran, so a client or a proxy may
// send it again, here or to another server, without it running twice;
// no other answer carries that header).
std::string busy_body(std::string_view reason);
inline constexpr std::string_view busy_headers = "Retry-After: 1\r\nKyzor-Retry-Safe: 1\r\n";

// The reasons of the service's own refusals of requests that no broker
// sees: a target that is not a call path, a method other than POST on a
// call path. Both quote what was received (bounded, control bytes escaped),
// say what is served, and end with `served` (the broker's text, see
// RequestBroker::get_served_requests_text).
std::string not_a_call_path_reason(std::string_view target, std::string_view served);
std::string method_not_allowed_reason(std::string_view method, std::string_view served);

// The service's own refusals of a request, in category "orv.http_service".
enum class http_error {
  target_too_long = 1,   // 414
  folded_header,         // 400
  missing_host,          // 400
  duplicate_host,        // 400
  bad_framing,           // 400: Transfer-Encoding or Content-Length not allowed
  chunk_extension_too_long,  // 400
  bare_line_feed,        // 400: a header line ended by LF alone
};
boost::system::error_code make_error_code(http_error e);
const boost::system::error_category& http_service_category() noexcept;

}  // namespace orv::master::detail

namespace boost::system {
template <>
struct is_error_code_enum<orv::master::detail::http_error> : std::true_type {};
}  // namespace boost::system
