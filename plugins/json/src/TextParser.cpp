#include "json/TextParser.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fl/i18n/codecvt.hpp"
#include "fl/i18n/lcctype.hpp"

namespace json {
namespace {
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Powers of ten that a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
}  // namespace

const char* skip_white_space(const char* p, const char* end) noexcept {
  while (p != end && fl::i18n::lcctype::isspace_ascii(static_cast<unsigned char>(*p))) ++p;
  return p;
}

const char* skip_white_space_and_comments(const char* p, const char* end) noexcept {
  for (;;) {
    p = skip_white_space(p, end);
    if (end - p < 2 || p[0] != '/') return p;
    if (p[1] == '*') {
      const char* q = p + 2;
      for (;;) {
        q = static_cast<const char*>(std::memchr(q, '*', static_cast<std::size_t>(end - q)));
        if (!q || q + 1 == end) return end;
        if (q[1] == '/') break;
        ++q;
      }
      p = q + 2;
    } else if (p[1] == '/') {
      const void* lf = std::memchr(p + 2, '\n', static_cast<std::size_t>(end - (p + 2)));
      if (!lf) return end;
      p = static_cast<const char*>(lf) + 1;
    } else {
      return p;
    }
  }
}

namespace detail {

namespace {

// The common short numbers without std::from_chars: a mantissa of at most 2^53
// and a power of ten up to 10^22 are both exact doubles, so one
// multiplication or division rounds once, to the nearest double. Returns
// false, with `out` unchanged, for every other text.
bool short_number_to_double(const char* p, const char* end, double& out) noexcept {
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  int digits = 0;  // significant digits in `mantissa`
  int scale = 0;   // digits after the point
  for (; p != end && is_digit(*p); ++p) {
    if (digits || *p != '0') {
      if (++digits > 19) return false;
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  if (p != end && *p == '.') {
    for (++p; p != end && is_digit(*p); ++p) {
      ++scale;
      if (digits || *p != '0') {
        if (++digits > 19) return false;
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      }
    }
  }
  int exponent = 0;
  if (p != end) {  // 'e' or 'E'
    ++p;
    const bool exponent_negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p != end; ++p) {
      if (exponent > 10000) return false;
      exponent = exponent * 10 + (*p - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  const int power = exponent - scale;
  if (mantissa > (std::uint64_t{1} << 53) || power < -22 || power > 22) return false;
  double d = static_cast<double>(mantissa);
  d = power >= 0 ? d * exact_powers_of_ten[power] : d / exact_powers_of_ten[-power];
  out = negative ? -d : d;
  return true;
}

}  // namespace

double string_to_double(const char* begin, const char* end) noexcept {
  double d = 0;
  if (short_number_to_double(begin, end, d)) return d;
  const auto r = std::from_chars(begin, end, d);
  if (r.ec != std::errc::result_out_of_range) return d;
  // Too large or too small for a double: decide which from the decimal
  // exponent of the first significant digit.
  const bool negative = *begin == '-';
  const char* p = begin + (negative ? 1 : 0);
  long long magnitude = 0;  // ~ exponent of the leading significant digit
  bool seen_digit = false;
  bool in_fraction = false;
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    if (!seen_digit) {
      if (*p == '0') {
        if (in_fraction) --magnitude;
        continue;
      }
      seen_digit = true;
      if (in_fraction) --magnitude;
    } else if (!in_fraction) {
      ++magnitude;
    }
  }
  long long exponent = 0;
  if (p != end) {
    ++p;
    const bool exponent_negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; p != end; ++p) {
      if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (*p - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  const double huge = std::numeric_limits<double>::infinity();
  const double result = magnitude + exponent > 0 ? huge : 0.0;
  return negative ? -result : result;
}

void u16_to_u8(const char16_t* units, std::size_t count, std::string& out) {
  fl::i18n::utf16_to_utf8(units, count, out);
}

}  // namespace detail

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One parse: the input's end, and the failure once one has happened.
class Parser {
 public:
  explicit Parser(const char* end) noexcept : end_(end) {}

  // Parses the value at `p` into `out` (which is Undefined). Returns the
  // position after it, or nullptr after recording the failure.
  const char* value(const char* p, Value& out, int depth);

  ParseResult failure() const noexcept { return failure_; }
  const char* failure_position() const noexcept { return failure_position_; }

 private:
  const char* fail(ParseResult kind, const char* at) noexcept {
    failure_ = kind;
    failure_position_ = at;
    return nullptr;
  }
  const char* string(const char* p, std::string& out);
  const char* escape(const char* p, std::string& out);
  const char* unicode_escape(const char* p, char16_t& unit);
  const char* number(const char* p, Value& out);
  const char* array(const char* p, Value& out, int depth);
  const char* object(const char* p, Value& out, int depth);
  const char* literal(const char* p, std::string_view word, ParseResult kind) noexcept;

  const char* const end_;
  ParseResult failure_ = ParseResult::success;
  const char* failure_position_ = nullptr;
};

// Dispatch on the first byte; see the header for why this reports what
// trying each alternative in turn would.
const char* Parser::value(const char* p, Value& out, int depth) {
  if (p == end_) return fail(ParseResult::unexpected_end, p);
  switch (*p) {
    case '"': {
      std::string s;
      const char* q = string(p, s);
      if (q) out = Value(std::move(s));
      return q;
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return number(p, out);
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
  detail::u16_to_u8(units, count, out);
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

// Requires: *p is '-' or a digit.
// Validates the text and, on the way, gathers what the exact short form of
// the conversion needs; longer numbers go to string_to_double.
const char* Parser::number(const char* p, Value& out) {
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
    if (p == end_) return fail(ParseResult::unexpected_end, p);
  }
  std::uint64_t mantissa = 0;
  int digits = 0;  // digits gathered in `mantissa` (leading zeros skipped)
  int scale = 0;   // digits after the point
  auto gather = [&](char c) {
    if (digits || c != '0') {
      ++digits;
      mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
    }
  };
  bool fraction_allowed = true;
  if (*p == '0') {
    ++p;
    if (p != end_ && is_digit(*p)) {
      // Leading zeros: the run of digits is taken, a fraction is not.
      for (; p != end_ && is_digit(*p); ++p) gather(*p);
      fraction_allowed = false;
    }
  } else if (is_digit(*p)) {
    for (; p != end_ && is_digit(*p); ++p) gather(*p);
  } else {
    return fail(ParseResult::expected_digit, p);
  }
  if (fraction_allowed && p != end_ && *p == '.') {
    ++p;
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (!is_digit(*p)) return fail(ParseResult::expected_fraction_digit, p);
    for (; p != end_ && is_digit(*p); ++p, ++scale) gather(*p);
  }
  bool has_exponent = false;
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (!is_digit(*p)) return fail(ParseResult::expected_exponent_digit, p);
    while (p != end_ && is_digit(*p)) ++p;
    has_exponent = true;
  }
  if (!has_exponent && digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale <= 22) {
    double d = static_cast<double>(mantissa);
    if (scale) d /= exact_powers_of_ten[scale];
    out = Value(negative ? -d : d);
  } else {
    out = Value(detail::string_to_double(start, p));
  }
  return p;
}

// Requires: *p == '['.
const char* Parser::array(const char* p, Value& out, int depth) {
  if (depth >= max_nesting_depth) return fail(ParseResult::nesting_too_deep, p);
  out = Value(Array());
  Array& a = out.as_array();
  p = skip_white_space_and_comments(p + 1, end_);
  if (p == end_) return fail(ParseResult::unexpected_end, p);
  if (*p == ']') return p + 1;
  for (;;) {
    a.emplace_back();
    p = value(p, a.back(), depth + 1);
    if (!p) return nullptr;
    p = skip_white_space_and_comments(p, end_);
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p == ']') return p + 1;
    if (*p != ',') return fail(ParseResult::expected_array_separator, p);
    p = skip_white_space_and_comments(p + 1, end_);
  }
}

// Requires: *p == '{'.
const char* Parser::object(const char* p, Value& out, int depth) {
  if (depth >= max_nesting_depth) return fail(ParseResult::nesting_too_deep, p);
  out = Value(Object());
  Object& o = out.as_object();
  p = skip_white_space_and_comments(p + 1, end_);
  if (p == end_) return fail(ParseResult::unexpected_end, p);
  if (*p == '}') return p + 1;
  std::string key;
  for (;;) {
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p != '"') return fail(ParseResult::expected_string, p);
    key.clear();
    p = string(p, key);
    if (!p) return nullptr;
    p = skip_white_space_and_comments(p, end_);
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p != ':') return fail(ParseResult::expected_colon, p);
    p = skip_white_space_and_comments(p + 1, end_);
    Value member;
    p = value(p, member, depth + 1);
    if (!p) return nullptr;
    // A repeated key keeps its first value.
    o.try_emplace(std::move(key), std::move(member));
    p = skip_white_space_and_comments(p, end_);
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (*p == '}') return p + 1;
    if (*p != ',') return fail(ParseResult::expected_object_separator, p);
    p = skip_white_space_and_comments(p + 1, end_);
  }
}

}  // namespace

ParseOutcome parse(const char* begin, const char* end) {
  Parser parser(end);
  ParseOutcome outcome{ParseResult::success, begin, Value()};
  if (const char* after = parser.value(begin, outcome.value, 0)) {
    outcome.position = after;
  } else {
    outcome.result = parser.failure();
    outcome.position = parser.failure_position();
    outcome.value = Value();
  }
  return outcome;
}

}  // namespace json
