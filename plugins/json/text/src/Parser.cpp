#include "Parser.hpp"

#include <algorithm>
#include <cstring>

// Values, strings and containers: the parser's dispatch on a value's first
// byte and everything but numbers and the look-ahead.
namespace jsontext::detail {
namespace {

// The skip inside arrays and objects, where the next byte is mostly a
// separator or a value already: that case is decided inline.
inline const char* skip_separating_space(const char* p, const char* end) noexcept {
  if (p != end && *p > ' ' && *p != '/') return p;
  return skip_white_space_and_comments(p, end);
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Dispatch on the first byte; see the header for why this reports what
// trying each alternative in turn would.
const char* Parser::value(const char* p, Value& out, int depth) {
  if (p == end_) return fail(ParseResult::unexpected_end, p);
  switch (*p) {
    case '"': {
      std::string s;
      const char* q = string(p, s);
      if (q) {
        spend(value_storage::string + heap_bytes(s), p);
        out = Value(std::move(s));
      }
      return q;
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
    {
      double d = 0;
      const char* q = number(p, d);
      if (q) out = Value(d);
      return q;
    }
    case '{':
      return object(p, out, depth);
    case '[':
      return array(p, out, depth);
    case 't':
      if (const char* q = literal(p, "true", ParseResult::expected_boolean)) {
        out = Value(true);
        return q;
      }
      break;
    case 'f':
      if (const char* q = literal(p, "false", ParseResult::expected_boolean)) {
        out = Value(false);
        return q;
      }
      break;
    case 'n':
      if (const char* q = literal(p, "null", ParseResult::expected_null)) {
        out = Value(Null{});
        return q;
      }
      break;
    default:
      break;
  }
  // A literal's failure lies at the start, where the string's failure ties
  // with it and wins.
  return fail(ParseResult::expected_string, p);
}

const char* Parser::literal(const char* p, std::string_view word, ParseResult kind) noexcept {
  if (static_cast<std::size_t>(end_ - p) < word.size())
    return fail(ParseResult::unexpected_end, p);
  if (std::memcmp(p, word.data(), word.size()) != 0) return fail(kind, p);
  return p + word.size();
}

// Requires: *p == '"'.
const char* Parser::string(const char* p, std::string& out) {
  ++p;
  const char* run = p;
  for (;;) {
    while (p != end_ && *p != '"' && *p != '\\') ++p;
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    out.append(run, p);
    if (*p == '"') return p + 1;
    p = escape(p + 1, out);
    if (!p) return nullptr;
    run = p;
  }
}

// `p` is just past a backslash.
const char* Parser::escape(const char* p, std::string& out) {
  if (p == end_) return fail(ParseResult::unexpected_end, p);
  switch (*p) {
    case '"': out += '"'; return p + 1;
    case '\\': out += '\\'; return p + 1;
    case '/': out += '/'; return p + 1;
    case 'b': out += '\b'; return p + 1;
    case 'f': out += '\f'; return p + 1;
    case 'n': out += '\n'; return p + 1;
    case 'r': out += '\r'; return p + 1;
    case 't': out += '\t'; return p + 1;
    case 'u': break;
    default: return fail(ParseResult::invalid_escape, p);
  }
  char16_t units[2];
  p = unicode_escape(p + 1, units[0]);
  if (!p) return nullptr;
  std::size_t count = 1;
  if (units[0] >= 0xD800 && units[0] <= 0xDBFF) {
    // A high surrogate: a second \u escape must follow at once.
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p != '\\') return fail(ParseResult::invalid_unicode_escape, p);
    ++p;
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p != 'u') return fail(ParseResult::invalid_unicode_escape, p);
    p = unicode_escape(p + 1, units[1]);
    if (!p) return nullptr;
    count = 2;
  }
  u16_to_u8(units, count, out);
  return p;
}

// `p` is just past "\u": reads four hexadecimal digits.
const char* Parser::unicode_escape(const char* p, char16_t& unit) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i, ++p) {
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    const int d = hex_digit(*p);
    if (d < 0) return fail(ParseResult::invalid_unicode_escape, p);
    value = value * 16 + static_cast<unsigned>(d);
  }
  unit = static_cast<char16_t>(value);
  return p;
}

// The capacity for all the elements of `a`, whose '[' is at `open` and
// whose next element starts at `p`: the count an enclosing array's look-ahead
// found, or one counted now. The count only sizes the reservation; a text
// that turns out otherwise is parsed (or refused) as usual. An array of r
// more elements needs at least 2r - 1 more bytes, which caps what a
// malformed text can make it reserve.
std::size_t Parser::rest_capacity(const Array& a, const char* open, const char* p) {
  std::size_t rest;
  if (const auto it = counted_.find(open); it != counted_.end() && it->second > a.size()) {
    rest = it->second - a.size();
  } else {
    rest = count_ahead(p);
  }
  const auto most = static_cast<std::size_t>(end_ - p) / 2 + 1;
  return a.size() + std::max<std::size_t>(1, std::min(rest, most));
}

// Gives `a` room for `capacity` elements, counting it before it is made.
void Parser::reserve(Array& a, std::size_t capacity, const char* at) {
  if (capacity <= a.capacity()) return;
  // The storage outgrown is freed, but it was there while the new one was
  // filled.
  spend(capacity * sizeof(Value), at);
  a.reserve(capacity);
}

// Requires: *p == '['.
const char* Parser::array(const char* p, Value& out, int depth) {
  if (depth >= max_nesting_depth) return fail(ParseResult::nesting_too_deep, p);
  const char* const open = p;
  spend(value_storage::array, p);
  out = Value(Array());
  Array& a = out.as_array();
  p = skip_separating_space(p + 1, end_);
  if (p == end_) return fail(ParseResult::unexpected_end, p);
  if (*p == ']') return p + 1;
  bool counted = false;
  if (!counted_.empty()) {
    // Counted already by an enclosing array's look-ahead: reserve at once.
    if (const auto it = counted_.find(open); it != counted_.end()) {
      reserve(a, std::min(it->second, static_cast<std::size_t>(end_ - p) / 2 + 1), p);
      counted = true;
    }
  }
  for (;;) {
    if (a.size() == a.capacity()) {
      if (!counted && a.size() >= count_ahead_threshold) {
        reserve(a, rest_capacity(a, open, p), p);
        counted = true;
      } else {
        reserve(a, a.empty() ? 1 : 2 * a.size(), p);
      }
    }
    a.emplace_back();
    p = value(p, a.back(), depth + 1);
    if (!p) return nullptr;
    p = skip_separating_space(p, end_);
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p == ']') return p + 1;
    if (*p != ',') return fail(ParseResult::expected_array_separator, p);
    p = skip_separating_space(p + 1, end_);
  }
}

// Requires: *p == '{'.
const char* Parser::object(const char* p, Value& out, int depth) {
  if (depth >= max_nesting_depth) return fail(ParseResult::nesting_too_deep, p);
  spend(value_storage::object, p);
  out = Value(Object());
  Object& o = out.as_object();
  p = skip_separating_space(p + 1, end_);
  if (p == end_) return fail(ParseResult::unexpected_end, p);
  if (*p == '}') return p + 1;
  std::string key;
  for (;;) {
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p != '"') return fail(ParseResult::expected_string, p);
    key.clear();
    p = string(p, key);
    if (!p) return nullptr;
    p = skip_separating_space(p, end_);
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p != ':') return fail(ParseResult::expected_colon, p);
    p = skip_separating_space(p + 1, end_);
    Value member;
    p = value(p, member, depth + 1);
    if (!p) return nullptr;
    // A repeated key keeps its first value.
    spend(value_storage::member + heap_bytes(key), p);
    o.try_emplace(std::move(key), std::move(member));
    p = skip_separating_space(p, end_);
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p == '}') return p + 1;
    if (*p != ',') return fail(ParseResult::expected_object_separator, p);
    p = skip_separating_space(p + 1, end_);
  }
}

}  // namespace jsontext::detail
