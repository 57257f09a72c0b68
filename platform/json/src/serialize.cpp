#include "json/serialize.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <dragonbox/dragonbox.h>

namespace json {
namespace {


constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t powers_of_ten[] = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u,
    10000000000u, 100000000000u, 1000000000000u, 10000000000000u, 100000000000000u,
    1000000000000000u, 10000000000000000u, 100000000000000000u, 1000000000000000000u,
    10000000000000000000u};

int decimal_length(std::uint64_t v) noexcept {
  // log10(2) ~ 1233 / 4096: a guess from the bit length, corrected once.
  const int guess = ((64 - __builtin_clzll(v | 1)) * 1233) >> 12;
  return guess + (v >= powers_of_ten[guess]);
}

// Writes the 8 digits of `v` < 10^8 at `p`, in two independent halves.
void write_eight_digits(std::uint32_t v, char* p) noexcept {
  const std::uint32_t high = v / 10000;
  const std::uint32_t low = v % 10000;
  std::memcpy(p, two_digits + 2 * (high / 100), 2);
  std::memcpy(p + 2, two_digits + 2 * (high % 100), 2);
  std::memcpy(p + 4, two_digits + 2 * (low / 100), 2);
  std::memcpy(p + 6, two_digits + 2 * (low % 100), 2);
}

// Writes the decimal digits of `v` ending just before `end`.
void write_digits(std::uint64_t v, char* end) noexcept {
  while (v >= 100000000) {
    end -= 8;
    write_eight_digits(static_cast<std::uint32_t>(v % 100000000), end);
    v /= 100000000;
  }
  auto w = static_cast<std::uint32_t>(v);
  while (w >= 100) {
    end -= 2;
    std::memcpy(end, two_digits + 2 * (w % 100), 2);
    w /= 100;
  }
  if (w >= 10) {
    std::memcpy(end - 2, two_digits + 2 * w, 2);
  } else {
    end[-1] = static_cast<char>('0' + w);
  }
}

// Writes the integral value `x` (0 <= x < 10^38) in decimal at `p`; returns
// the end. Below 10^19 (a double exactly) it goes through 64 bits, which
// converts without the library call that 128 bits need.
char* write_integer(double x, char* p) noexcept {
  constexpr std::uint64_t ten_to_19 = 10000000000000000000u;
  if (x < 1e19) {
    const auto v = static_cast<std::uint64_t>(x);
    const int n = decimal_length(v);
    write_digits(v, p + n);
    return p + n;
  }
  const auto v = static_cast<unsigned __int128>(x);
  const auto high = static_cast<std::uint64_t>(v / ten_to_19);
  const auto low = static_cast<std::uint64_t>(v % ten_to_19);
  const int n = decimal_length(high);
  write_digits(high, p + n);
  std::memset(p + n, '0', 19);
  if (low != 0) write_digits(low, p + n + 19);
  return p + n + 19;
}

// Writes the magnitude of x, which is significand * 10^exponent in its
// shortest digits (no trailing zeros). An integer below 10^21 is written
// with all its exact digits, never in scientific notation: strict integer
// readers refuse "1e+05". Any other value is laid out as
// std::to_chars(char*, char*, double) lays it out: fixed or scientific,
// whichever is shorter, fixed on a tie; in fixed notation an integer is
// written with all its exact digits, a fraction with the shortest ones.
// Returns the end of the text; `p` has room for 32 bytes. Inlined into
// both callers: a call per number costs the double writer a few percent.
[[gnu::always_inline]] inline char* write_shortest(double x, std::uint64_t significand, int exponent, char* p) noexcept {
  const int k = decimal_length(significand);
  const int scientific_exponent = exponent + k - 1;
  const int magnitude = scientific_exponent < 0 ? -scientific_exponent : scientific_exponent;
  const int scientific_length = k + (k > 1) + 2 + (magnitude >= 100 ? 3 : 2);
  const int fixed_length = exponent >= 0 ? k + exponent : (k + exponent > 0 ? k + 1 : 2 - exponent);
  if (exponent >= 0) {
    if (scientific_exponent < 21 || fixed_length <= scientific_length) {
      // At most 23 digits (below 10^21, or fixed_length <= scientific_length).
      return write_integer(std::fabs(x), p);
    }
  } else if (fixed_length <= scientific_length) {
    const int integer_digits = k + exponent;
    if (integer_digits > 0) {
      // The digits, then the fraction moved one place right for the point.
      write_digits(significand, p + k + 1);
      std::memmove(p, p + 1, static_cast<std::size_t>(integer_digits));
      p[integer_digits] = '.';
      return p + k + 1;
    }
    p[0] = '0';
    p[1] = '.';
    std::memset(p + 2, '0', static_cast<std::size_t>(-integer_digits));
    write_digits(significand, p + 2 - exponent);
    return p + 2 - exponent;
  }
  // d[.ddd]e+XX
  write_digits(significand, p + k + 1);
  p[0] = p[1];
  char* q = p + 1;
  if (k > 1) {
    *q = '.';
    q = p + k + 1;
  }
  *q++ = 'e';
  *q++ = scientific_exponent < 0 ? '-' : '+';
  if (magnitude >= 100) {
    *q++ = static_cast<char>('0' + magnitude / 100);
    std::memcpy(q, two_digits + 2 * (magnitude % 100), 2);
  } else {
    std::memcpy(q, two_digits + 2 * magnitude, 2);
  }
  return q + 2;
}

struct Frame {
  const Array* array;  // nullptr for an object
  std::size_t next;
  Object::const_iterator member;
  Object::const_iterator members_end;
};

}  // namespace

void TextWriter::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  put('"');
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    append(run, p);
    run = p + 1;
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        append(u, u + sizeof u);
      }
    }
  }
  append(run, end);
  put('"');
}

// A double or a float in the shortest digits that read back as the same
// value, laid out by write_shortest; Dragonbox finds the digits faster than
// std::to_chars.
template <class T>
void TextWriter::write_number(T x) {
  if (!std::isfinite(x)) {
    put("null");
    return;
  }
  char* p = room(40);
  if (std::signbit(x)) *p++ = '-';
  if (x == 0) {
    *p++ = '0';
  } else {
    const auto decimal = jkj::dragonbox::to_decimal(x, jkj::dragonbox::policy::sign::ignore);
    p = write_shortest(static_cast<double>(x), decimal.significand, decimal.exponent, p);
  }
  commit(p);
}

void TextWriter::number(double x) { write_number(x); }

void TextWriter::number(float x) { write_number(x); }

void TextWriter::value(const Value& value) {
  TextWriter& out = *this;
  std::vector<Frame> stack;
  const Value* current = &value;
  for (;;) {
    switch (current->index()) {
      case traits<bool>::index: out.boolean(current->as_bool()); break;
      case traits<double>::index: out.number(current->as_double()); break;
      case traits<float>::index: out.number(current->as_float()); break;
      case traits<std::string>::index: out.string(current->as_string()); break;
      case traits<Array>::index: {
        const Array& a = current->as_array();
        if (a.empty()) {
          out.put("[]");
          break;
        }
        out.put('[');
        stack.push_back({&a, 1, {}, {}});
        current = &a.front();
        continue;
      }
      case traits<Object>::index: {
        const Object& o = current->as_object();
        if (o.empty()) {
          out.put("{}");
          break;
        }
        out.put('{');
        auto first = o.begin();
        out.string(first->first);
        out.put(':');
        stack.push_back({nullptr, 0, std::next(first), o.end()});
        current = &first->second;
        continue;
      }
      default: out.put("null"); break;  // Null and Undefined
    }
    // `current` is written: move on to the next member of the innermost
    // unfinished container, closing the finished ones.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      if (f.array) {
        if (f.next < f.array->size()) {
          out.put(',');
          current = &(*f.array)[f.next++];
          break;
        }
        out.put(']');
      } else {
        if (f.member != f.members_end) {
          out.put(',');
          out.string(f.member->first);
          out.put(':');
          current = &f.member->second;
          ++f.member;
          break;
        }
        out.put('}');
      }
      stack.pop_back();
    }
  }
}

void serialize(const Value& value, std::string& text) {
  TextWriter out(text);
  out.value(value);
  out.flush();
}

std::string serialize(const Value& value) {
  std::string out;
  serialize(value, out);
  return out;
}

}  // namespace json
