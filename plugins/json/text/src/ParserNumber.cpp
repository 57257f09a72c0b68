#include "Parser.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

// Numbers: the parser's reading of number text (Parser::number) and the
// conversions to the nearest double it shares with string_to_double.
namespace jsontext::detail {
namespace {

// Powers of ten that a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// An exponent stops growing once it reaches this: the power of ten is the
// exponent less the number of digits after the point (or plus those before
// it), and no text that fits in memory has enough digits to bring a
// saturated exponent back to a power that a double can scale to.
constexpr std::int64_t exponent_saturation = 1'000'000'000'000'000;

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

}  // namespace

// That is the x87 default, but a host may have changed the unit's
// precision or rounding, and emulators may compute with fewer bits; so
// each parse tries it once, on values the compiler cannot fold.
bool extended_precision_to_nearest() noexcept {
  if constexpr (std::numeric_limits<long double>::digits != 64) return false;
  volatile long double two_to_63 = 9223372036854775808.0L;
  volatile long double one = 1.0L, quarter = 0.25L, three_quarters = 0.75L;
  const long double above = two_to_63 + one;  // exact only with 64 bits
  return above - two_to_63 == 1.0L && above + quarter == two_to_63 + 1.0L &&
         above + three_quarters == two_to_63 + 2.0L;
}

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
    d = string_to_double(start, p);
  }
  out = d;
  return p;
}

}  // namespace jsontext::detail
