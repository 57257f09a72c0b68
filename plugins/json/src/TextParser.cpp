#include "json/TextParser.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fl/i18n/codecvt.hpp"
#include "fl/i18n/lcctype.hpp"
#include "orv/util/memory/InputBudget.hpp"

namespace json {
namespace {
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Powers of ten that a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// An exponent stops growing once it reaches this: the power of ten is the
// exponent less the number of digits after the point (or plus those before
// it), and no text that fits in memory has enough digits to bring a
// saturated exponent back to a power that a double can scale to.
constexpr std::int64_t exponent_saturation = 1'000'000'000'000'000;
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
        // An unclosed comment takes the rest of the text; the second test keeps the read of q[1]
        // inside it.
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

namespace {
// The skip inside arrays and objects, where the next byte is mostly a
// separator or a value already: that case is decided inline.
inline const char* skip_separating_space(const char* p, const char* end) noexcept {
  if (p != end && *p > ' ' && *p != '/') return p;
  return skip_white_space_and_comments(p, end);
}
}  // namespace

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
  int digits = 0;          // significant digits in `mantissa`
  std::int64_t scale = 0;  // digits after the point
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
  std::int64_t exponent = 0;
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
  const std::int64_t power = exponent - scale;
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
      if (exponent < exponent_saturation) exponent = exponent * 10 + (*p - '0');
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

// mantissa * 10^power as the nearest double, for |power| <= 27, through
// the 64-bit significand of x87 extended precision: the mantissa and the
// power of ten are exact there (5^27 < 2^64), so the one multiplication or
// division rounds once, to within half a unit of the 64th bit. Rounding
// that to a double then gives the nearest double unless the 11 bits below
// the double's last bit lie within one unit of the halfway pattern; for
// those few values, and where long double is not the x87 format, it gives
// up and returns false.
bool extended_to_double(std::uint64_t mantissa, int power, double& out) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if constexpr (std::numeric_limits<long double>::digits == 64 &&
                std::endian::native == std::endian::little) {
    static constexpr long double exact_extended_powers_of_ten[] = {
        1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
        1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L,
        1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
    const auto x = static_cast<long double>(mantissa);
    const long double r = power >= 0 ? x * exact_extended_powers_of_ten[power]
                                     : x / exact_extended_powers_of_ten[-power];
    std::uint64_t significand;
    std::memcpy(&significand, &r, sizeof significand);
    const auto below = static_cast<unsigned>(significand & 0x7FF);
    if (below - 0x3FF <= 2) return false;  // 0x3FF, 0x400 or 0x401
    out = static_cast<double>(r);
    return true;
  }
#endif
  (void)mantissa;
  (void)power;
  (void)out;
  return false;
}

// True when long double arithmetic keeps 64 bits and rounds to nearest, as
// extended_to_double needs. That is the x87 default, but a host may have
// changed the unit's precision or rounding, and emulators may compute with
// fewer bits; so each parse tries it once, on values the compiler cannot
// fold.
bool extended_precision_to_nearest() noexcept {
  if constexpr (std::numeric_limits<long double>::digits != 64) return false;
  volatile long double two_to_63 = 9223372036854775808.0L;
  volatile long double one = 1.0L, quarter = 0.25L, three_quarters = 0.75L;
  const long double above = two_to_63 + one;  // exact only with 64 bits
  return above - two_to_63 == 1.0L && above + quarter == two_to_63 + 1.0L &&
         above + three_quarters == two_to_63 + 2.0L;
}

// One parse: the input's end, and the failure once one has happened.
class Parser {
 public:
  Parser(const char* end, std::size_t allowed) noexcept
      : end_(end), extended_(extended_precision_to_nearest()), allowed_(allowed) {}

  // Parses the value at `p` into `out` (which is Undefined). Returns the
  // position after it, or nullptr after recording the failure.
  const char* value(const char* p, Value& out, int depth);

  ParseResult failure() const noexcept { return failure_; }
  const char* failure_position() const noexcept { return failure_position_; }
  std::size_t spent() const noexcept { return spent_; }

 private:
  // Counts `bytes` of value storage, made for the value at `at`.
  // Throws: MemoryBudgetExceeded past the allowed bytes.
  void spend(std::size_t bytes, const char* at) {
    if (__builtin_add_overflow(spent_, bytes, &spent_) || spent_ > allowed_) {
      throw MemoryBudgetExceeded(at, spent_ < bytes ? SIZE_MAX : spent_);
    }
  }
  // The storage of a string value or key beyond its header.
  static std::size_t heap_bytes(const std::string& s) noexcept {
    return s.capacity() > 15 ? s.capacity() + 1 + value_storage::heap_block : 0;
  }

  const char* fail(ParseResult kind, const char* at) noexcept {
    failure_ = kind;
    failure_position_ = at;
    return nullptr;
  }
  const char* string(const char* p, std::string& out);
  const char* escape(const char* p, std::string& out);
  const char* unicode_escape(const char* p, char16_t& unit);
  const char* number(const char* p, double& out);
  const char* array(const char* p, Value& out, int depth);
  const char* object(const char* p, Value& out, int depth);
  const char* literal(const char* p, std::string_view word, ParseResult kind) noexcept;
  std::size_t rest_capacity(const Array& a, const char* open, const char* p);
  void reserve(Array& a, std::size_t capacity, const char* at);
  std::size_t count_ahead(const char* p);

  const char* const end_;
  const bool extended_;  // extended_to_double may be used
  ParseResult failure_ = ParseResult::success;
  const char* failure_position_ = nullptr;
  // Element counts of large arrays found by count_ahead() inside the
  // region it scanned, keyed by the position of their '['.
  std::unordered_map<const char*, std::size_t> counted_;
  const std::size_t allowed_;  // bytes of value storage the parse may make
  std::size_t spent_ = 0;
};

// An array that reaches this many elements is not grown step by step: the
// rest of its elements are counted in the text first and it is reserved
// once, to its final size. A large array then holds no unused capacity and
// is never copied while it grows, which keeps the parse's peak memory at
// the value's own size.
constexpr std::size_t count_ahead_threshold = 256;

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

// Eight bytes at `p` as one little-endian word.
std::uint64_t load_eight(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// True when all eight bytes of `v` are ASCII digits.
bool eight_digits(std::uint64_t v) noexcept {
  return ((v & 0xF0F0F0F0F0F0F0F0u) |
          (((v + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) == 0x3333333333333333u;
}

// The value of eight ASCII digits, the first one in the lowest byte.
std::uint32_t eight_digit_value(std::uint64_t v) noexcept {
  v -= 0x3030303030303030u;
  v = (v * 10) + (v >> 8);  // pairs of digits in every other byte
  v = (((v & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
  return static_cast<std::uint32_t>(v);
}

// Requires: *p is '-' or a digit.
// Validates the text and, on the way, gathers what the exact short form of
// the conversion needs: up to 19 significant digits and the power of ten.
// Most numbers convert from these at once; the rest go to std::from_chars,
// and out-of-range ones to string_to_double.
const char* Parser::number(const char* p, double& out) {
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
    if (p == end_) return fail(ParseResult::unexpected_end, p);
  }
  std::uint64_t mantissa = 0;  // wraps once past 19 digits, then unused
  std::int64_t digits = 0;     // significant digits seen (leading zeros skipped)
  std::int64_t scale = 0;      // digits after the point
  // Reads a run of digits; returns how many.
  auto digit_run = [&]() {
    const char* const run = p;
    while (end_ - p >= 8) {
      const std::uint64_t word = load_eight(p);
      if (!eight_digits(word)) break;
      const std::uint32_t value = eight_digit_value(word);
      if (digits) {
        digits += 8;
      } else if (value) {
        digits = (value >= 10000000) + (value >= 1000000) + (value >= 100000) +
                 (value >= 10000) + (value >= 1000) + (value >= 100) + (value >= 10) + 1;
      }
      mantissa = mantissa * 100000000 + value;
      p += 8;
    }
    for (; p != end_ && is_digit(*p); ++p) {
      if (digits || *p != '0') {
        ++digits;
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      }
    }
    return static_cast<std::int64_t>(p - run);
  };
  bool fraction_allowed = true;
  if (*p == '0') {
    ++p;
    if (p != end_ && is_digit(*p)) {
      // Leading zeros: the run of digits is taken, a fraction is not.
      digit_run();
      fraction_allowed = false;
    }
  } else if (is_digit(*p)) {
    digit_run();
  } else {
    return fail(ParseResult::expected_digit, p);
  }
  if (fraction_allowed && p != end_ && *p == '.') {
    ++p;
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (!is_digit(*p)) return fail(ParseResult::expected_fraction_digit, p);
    scale = digit_run();
  }
  std::int64_t exponent = 0;
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exponent_negative = false;
    if (p != end_ && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
    if (p == end_) return fail(ParseResult::unexpected_end, p);
    if (!is_digit(*p)) return fail(ParseResult::expected_exponent_digit, p);
    for (; p != end_ && is_digit(*p); ++p) {
      if (exponent < exponent_saturation) exponent = exponent * 10 + (*p - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  // A mantissa of at most 2^53 and a power of ten up to 10^22 are both
  // exact doubles, so one multiplication or division rounds once, to the
  // nearest double.
  const std::int64_t power = exponent - scale;
  if (digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && power >= -22 && power <= 22) {
    double d = static_cast<double>(mantissa);
    d = power >= 0 ? d * exact_powers_of_ten[power] : d / exact_powers_of_ten[-power];
    out = negative ? -d : d;
    return p;
  }
  double d = 0;
  if (extended_ && digits <= 19 && power >= -27 && power <= 27 &&
      extended_to_double(mantissa, static_cast<int>(power), d)) {
    out = negative ? -d : d;
    return p;
  }
  if (std::from_chars(start, p, d).ec == std::errc::result_out_of_range) {
    d = detail::string_to_double(start, p);
  }
  out = d;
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

// The number of bits set in `mask`, which has few: without a popcount
// instruction in the target's base set, this beats the library call.
std::size_t few_bits(unsigned mask) noexcept {
  std::size_t n = 0;
  for (; mask; mask &= mask - 1) ++n;
  return n;
}

// Counts the elements from `p`, the start of an element, to the ']' that
// closes the array: the commas outside nested containers, strings and
// comments, plus one. Records the counts of the large arrays nested in that
// stretch in counted_, so that no byte is scanned twice. Stops at the end
// of the text, or past max_nesting_depth nested containers.
std::size_t Parser::count_ahead(const char* p) {
  struct Level {
    const char* open;
    std::size_t commas;
    bool array;
  };
  std::vector<Level> levels;
  std::size_t commas = 0;
  std::size_t ignored = 0;  // the commas of objects
  std::size_t* here = &commas;
  auto enter = [&](const char* open, bool is_array) {
    levels.push_back({open, 0, is_array});
    here = is_array ? &levels.back().commas : &ignored;
  };
  auto leave = [&] {
    const Level l = levels.back();
    levels.pop_back();
    if (l.array && l.commas + 1 >= count_ahead_threshold) counted_[l.open] = l.commas + 1;
    here = levels.empty() ? &commas : levels.back().array ? &levels.back().commas : &ignored;
  };
  while (p < end_) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them opens or closes anything.
    while (end_ - p >= 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i folded = _mm_or_si128(b, _mm_set1_epi8(0x20));  // '[' -> '{', ']' -> '}'
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                    _mm_cmpeq_epi8(b, _mm_set1_epi8('/'))),
                       _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                    _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
      const auto special_mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      const auto comma_mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(','))));
      if (special_mask == 0) {
        *here += few_bits(comma_mask);
        p += 16;
        continue;
      }
      const int first = __builtin_ctz(special_mask);
      *here += few_bits(comma_mask & ((1u << first) - 1));
      p += first;
      break;
    }
    if (p == end_) break;
#endif
    switch (*p) {
      case ',':
        ++*here;
        ++p;
        break;
      case '"':
        for (++p; p < end_ && *p != '"'; ++p) {
          if (*p == '\\' && ++p == end_) break;
        }
        p = p < end_ ? p + 1 : end_;
        break;
      case '/':
        if (end_ - p >= 2 && p[1] == '*') {
          const char* q = p + 2;
          while (end_ - q >= 2 && !(q[0] == '*' && q[1] == '/')) ++q;
          p = end_ - q >= 2 ? q + 2 : end_;
        } else if (end_ - p >= 2 && p[1] == '/') {
          const void* lf = std::memchr(p + 2, '\n', static_cast<std::size_t>(end_ - (p + 2)));
          p = lf ? static_cast<const char*>(lf) + 1 : end_;
        } else {
          ++p;
        }
        break;
      case '[':
      case '{':
        if (levels.size() >= static_cast<std::size_t>(max_nesting_depth)) return commas + 1;
        enter(p, *p == '[');
        ++p;
        break;
      case ']':
      case '}':
        if (levels.empty()) return commas + 1;
        leave();
        ++p;
        break;
      default:
        ++p;
        break;
    }
  }
  return commas + 1;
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

}  // namespace

ParseOutcome parse(const char* begin, const char* end) {
  using orv::util::memory::InputBudget;
  Parser parser(end, InputBudget::available());
  ParseOutcome outcome{ParseResult::success, begin, Value()};
  if (const char* after = parser.value(begin, outcome.value, 0)) {
    outcome.position = after;
  } else {
    outcome.result = parser.failure();
    outcome.position = parser.failure_position();
    outcome.value = Value();
  }
  // Fits: the parse spent no more than was available.
  (void)InputBudget::charge(parser.spent());
  return outcome;
}

}  // namespace json
