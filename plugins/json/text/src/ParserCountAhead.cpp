#include "Parser.hpp"

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The look-ahead that counts the elements of a large array before it is
// filled, so that it is reserved once to its final size.
namespace jsontext::detail {
namespace {

// The number of bits set in `mask`, which has few: without a popcount
// instruction in the target's base set, this beats the library call.
std::size_t few_bits(unsigned mask) noexcept {
  std::size_t n = 0;
  for (; mask; mask &= mask - 1) ++n;
  return n;
}

}  // namespace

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

}  // namespace jsontext::detail
