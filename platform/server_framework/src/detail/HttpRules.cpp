/*
 * Works out, from bytes and strings alone, where an HTTP header block or chunk header ends, which
 * call and host a request names, and what status and text a failure gets. The scanners keep
 * nothing between calls, so after an incomplete result they need the same bytes again from the
 * same start, with more appended. Host checks rest on one normal form: host_of lowercases and
 * drops the port, for configured names as for the header, and is_loopback_host expects that form.
 * Error codes become a status and a first line, which the body functions extend with a reason.
 */
#include "HttpRules.hpp"
#include "quoted.hpp"

#include "orv/master/request_broker/ErrorReason.hpp"
#include "orv/master/request_broker/error_code.hpp"
#include "orv/worker_protocol/error_code.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>

namespace orv::master::detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed: std::tolower is undefined for a negative char, which a
  // byte above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True for empty text too, which is why host_of accepts "name:" with no port digits.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class http_service_category_impl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orv.http_service"; }
  std::string message(int value) const override {
    switch (static_cast<http_error>(value)) {
      case http_error::target_too_long: return "request target too long";
      case http_error::folded_header: return "folded header line";
      case http_error::missing_host: return "missing Host header";
      case http_error::duplicate_host: return "more than one Host header";
      case http_error::bad_framing: return "ambiguous message framing";
      case http_error::chunk_extension_too_long: return "chunk extension too long";
      case http_error::bare_line_feed: return "header line ended by a bare LF; lines end with CRLF";
    }
    // Reached for a value outside the enumeration, since an error_code can carry any int.
    return "http service error";
  }
};

}  // namespace

const boost::system::error_category& http_service_category() noexcept {
  // Error categories compare by identity, so every code has to refer to this one instance.
  static const http_service_category_impl category;
  return category;
}

boost::system::error_code make_error_code(http_error e) {
  return boost::system::error_code(static_cast<int>(e), http_service_category());
}

// Decodes each %XX to one byte, so "%41" gives 4 * 16 + 1 = 65, "A". A '+' stays as it is, and the
// result may hold any byte, '/' and NUL included. A '%' without two hex digits after it fails the
// whole text.
boost::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it before
    // text[2] is read.
    if (i + 2 >= text.size()) return boost::none;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return boost::none;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Takes exactly two non-empty segments and ignores the query: "/math/add?x=1" gives "math" and
// "add", while "/math", "/math/" and "/math/add/" give none.
boost::optional<CallPath> parse_call_path(std::string_view target) {
  const std::size_t query = target.find('?');
  std::string_view path = target.substr(0, query);
  if (path.size() < 2 || path.front() != '/') return boost::none;
  path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return boost::none;
  const std::string_view component = path.substr(0, slash);
  const std::string_view function = path.substr(slash + 1);
  if (component.empty() || function.empty() || function.find('/') != std::string_view::npos) return boost::none;
  // Decoding comes after the split, so an encoded slash is part of a name and not a separator:
  // "/a%2Fb/f" is component "a/b", function "f".
  auto decoded_component = percent_decode(component);
  auto decoded_function = percent_decode(function);
  if (!decoded_component || !decoded_function || decoded_component->empty() || decoded_function->empty()) {
    return boost::none;
  }
  return CallPath{std::move(*decoded_component), std::move(*decoded_function)};
}

// "LocalHost:8080" becomes "localhost" and "[::1]:80" becomes "[::1]"; the brackets stay, as
// is_loopback_host tells IPv6 by them. The port must be digits, but its range is not checked. An
// IPv6 address without brackets gives none, because it is cut at its first colon.
boost::optional<std::string> host_of(std::string_view value) {
  value = trim(value);
  if (value.empty()) return boost::none;
  std::string_view host;
  std::string_view rest;
  if (value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return boost::none;
    host = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else {
    const std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || !all_digits(rest.substr(1))) return boost::none;
  }
  if (host.empty()) return boost::none;
  return lower(host);
}

bool is_loopback_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  // With an error_code the address parsers report an ordinary name as an error instead of
  // throwing, and such a name is then simply not loopback.
  boost::system::error_code ec;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec && is_loopback_address(v6);
  }
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec && v4.is_loopback();
}

HostPolicy HostPolicy::any() { return HostPolicy{}; }

HostPolicy HostPolicy::loopback_only(std::string rule) { return loopback_and({}, std::move(rule)); }

HostPolicy HostPolicy::loopback_and(std::vector<std::string> names, std::string rule) {
  HostPolicy policy;
  policy.check_ = true;
  for (const std::string& name : names) {
    // Names are stored in the form host_of gives, so that allows() can compare them by plain
    // equality; a port in a name is dropped, and a name host_of cannot read is left out.
    if (auto host = host_of(name)) policy.names_.push_back(*host);
  }
  policy.rule_ = std::move(rule);
  return policy;
}

std::string HostPolicy::rule() const {
  if (!check_) return "any Host";
  if (!rule_.empty()) return rule_;
  std::string text = "loopback names (localhost, 127.0.0.1, [::1])";
  if (names_.empty()) return text + " only";
  text += " and ";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) text += ", ";
    text += names_[i];
  }
  return text;
}

// `present` tells a missing header from an empty one, which an empty `host_header` alone could
// not.
std::string HostPolicy::refusal_reason(std::string_view host_header, bool present) const {
  const std::string what = present ? "The Host " + text::quoted(host_header) + " is not served here"
                                   : std::string("The request has no Host header");
  return what + ": this server serves " + rule() + ".\n";
}

// The port plays no part in the decision. Once checking is on, a header that host_of cannot read
// is refused, an empty one included.
bool HostPolicy::allows(std::string_view host_header) const {
  if (!check_) return true;
  const auto host = host_of(host_header);
  if (!host) return false;
  if (is_loopback_host(*host)) return true;
  return std::find(names_.begin(), names_.end(), *host) != names_.end();
}

boost::optional<std::size_t> find_header_end(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return boost::none;
  // The offset just past the empty line: for "GET / HTTP/1.1\r\n\r\n" the match is at 14 and the
  // result 18.
  return end + 4;
}

// Wants the header block alone, as a body line that begins with a space or tab would count as
// folded too.
bool has_folded_line(std::string_view header_block) {
  for (std::size_t pos = header_block.find('\n'); pos != std::string_view::npos && pos + 1 < header_block.size();
       pos = header_block.find('\n', pos + 1)) {
    const char next = header_block[pos + 1];
    if (next == ' ' || next == '\t') return true;
  }
  return false;
}

bool has_bare_line_feed(std::string_view bytes) {
  for (std::size_t pos = bytes.find('\n'); pos != std::string_view::npos; pos = bytes.find('\n', pos + 1)) {
    // A line feed at position 0 counts as bare because the byte before it is not in view, so
    // `bytes` must not begin between a CR and its LF.
    if (pos == 0 || bytes[pos - 1] != '\r') return true;
  }
  return false;
}

// Counts bytes, not lines: "\r\n\r\nGET" gives 4. A lone CR at the end is not counted, since its
// LF may still come.
std::size_t leading_empty_lines(std::string_view bytes) {
  std::size_t n = 0;
  while (n + 1 < bytes.size() && bytes[n] == '\r' && bytes[n + 1] == '\n') n += 2;
  return n;
}

// Finds where the chunk header ends without working out the chunk's size, so a huge size cannot
// overflow here. With `after_chunk_data` the bytes begin with the CRLF that closes the previous
// chunk's data, and the length returned includes it.
ChunkHeaderScan scan_chunk_header(std::string_view bytes, bool after_chunk_data) {
  std::size_t line = 0;  // where the chunk-size line begins
  if (after_chunk_data) {
    if (bytes.empty() || bytes == "\r") return {ChunkHeaderScan::incomplete};
    if (bytes[0] == '\n') return {ChunkHeaderScan::bare_line_feed};
    // Reading bytes[1] is in range: a lone CR has returned above, and any other first byte ends
    // the test before it.
    if (bytes[0] != '\r' || bytes[1] != '\n') return {ChunkHeaderScan::complete, 2};
    line = 2;
  }
  // The test for an empty line comes first so that a line feed at offset 0 does not read the byte
  // before the view.
  const auto ends_badly = [&](std::size_t start, std::size_t eol) { return eol == start || bytes[eol - 1] != '\r'; };
  std::size_t eol = bytes.find('\n', line);
  if (eol == std::string_view::npos) return {ChunkHeaderScan::incomplete};
  if (ends_badly(line, eol)) return {ChunkHeaderScan::bare_line_feed};
  // A chunk with data ends its header here; the last chunk goes on with
  // the trailer section, up to an empty line.
  std::size_t digits = line;
  while (digits < eol && bytes[digits] == '0') ++digits;
  // Only a size made up of zeros marks the last chunk: "1a" has no leading zero and "0A" has a hex
  // digit after it, so both end at their own line. "0\r\n\r\n" goes on to the loop, which finds
  // the empty line at 3 and returns 5.
  if (digits == line || std::isxdigit(static_cast<unsigned char>(bytes[digits])) != 0) {
    return {ChunkHeaderScan::complete, eol + 1};
  }
  for (std::size_t start = eol + 1;; start = eol + 1) {
    eol = bytes.find('\n', start);
    if (eol == std::string_view::npos) return {ChunkHeaderScan::incomplete};
    if (ends_badly(start, eol)) return {ChunkHeaderScan::bare_line_feed};
    if (eol == start + 1) return {ChunkHeaderScan::complete, eol + 1};  // the empty line that ends the body
  }
}

// Tries the worker's codes, then the broker's. A code that no case returns for falls out of its
// switch and ends as 500 internal_error.
ErrorAnswer answer_for(const boost::system::error_code& ec) {
  using worker = orv::worker_protocol::error_code;
  using broker = orv::master::request_broker::error_code;
  if (const auto code = worker::from_system(ec)) {
    const std::string first_line = std::string(code->name()) + ": " + ec.message();
    switch (code->get()) {
      case worker::code::work_type_error: return {404, first_line};
      case worker::code::invalid_json:
      case worker::code::invalid_message:
      case worker::code::no_nargout:
      case worker::code::no_rhs:
      case worker::code::invalid_rhs: return {400, first_line};
      case worker::code::return_type_not_supported: return {500, first_line};
      case worker::code::success:  // success with no response is a failure of the request
        return {500, "unknown_error: " + ec.message()};
      case worker::code::unknown_error: return {500, first_line};
    }
  }
  if (const auto code = broker::from_system(ec)) {
    const std::string first_line = std::string(code->name()) + ": " + ec.message();
    switch (code->get()) {
      case broker::code::component_not_found: return {404, first_line};
      case broker::code::serialization_error: return {500, first_line};
      case broker::code::service_busy: return {503, first_line};
      case broker::code::payload_too_large: return {413, first_line};
    }
  }
  return {500, "internal_error: " + ec.message()};
}

// The reason starts on the line after `first_line`, and the body ends with a newline, added only
// where the reason lacks one.
std::string error_body(std::string_view first_line, std::string_view reason) {
  std::string body(first_line);
  body += '\n';
  if (!reason.empty()) {
    body += text::bounded(reason, orv::master::request_broker::max_error_reason_bytes);
    if (body.back() != '\n') body += '\n';
  }
  return body;
}

// Unlike in error_body, the reason stands on the first line itself, in place of the code's general
// message.
std::string busy_body(std::string_view reason) {
  std::string body = "service_busy: ";
  if (reason.empty()) {
    body += orv::master::request_broker::error_code::service_busy().message();
  } else {
    body += text::bounded(reason, orv::master::request_broker::max_error_reason_bytes);
  }
  if (body.back() != '\n') body += '\n';
  return body;
}

namespace {

constexpr std::string_view call_paths_line = "Calls are POST /<component>/<function>.\n";

}  // namespace

// `served` is appended as it stands, so a final newline is up to the caller.
std::string not_a_call_path_reason(std::string_view target, std::string_view served) {
  return text::quoted(target) + " is not a call path.\n" + std::string(call_paths_line) +
         std::string(served);
}

std::string method_not_allowed_reason(std::string_view method, std::string_view served) {
  return "The method " + text::quoted(method, 32) + " is not taken here.\n" +
         std::string(call_paths_line) + std::string(served);
}

}  // namespace orv::master::detail
