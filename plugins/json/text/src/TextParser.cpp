/*
 * Runs one parse over a byte range and steps over the gaps between tokens. The parse takes the
 * bytes that the thread's input budget has left as its limit, hands the text to a Parser, turns
 * the Parser's end position or recorded failure into the outcome, and charges the storage spent
 * once, at the end.
 */
#include "jsontext/TextParser.hpp"

#include "Parser.hpp"

#include "fl/i18n/codecvt.hpp"
#include "fl/i18n/lcctype.hpp"
#include "orv/util/memory/InputBudget.hpp"

#include <cstring>

namespace jsontext {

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
        // A '*' in the last byte has no '/' after it, so the comment is still open and takes the
        // rest.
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

void u16_to_u8(const char16_t* units, std::size_t count, std::string& out) {
  fl::i18n::utf16_to_utf8(units, count, out);
}

}  // namespace detail

ParseOutcome parse(const char* begin, const char* end) {
  using orv::util::memory::InputBudget;
  detail::Parser parser(end, InputBudget::available());
  ParseOutcome outcome{json::ParseResult::success, begin, json::Value()};
  if (const char* after = parser.value(begin, outcome.value, 0)) {
    outcome.position = after;
  } else {
    outcome.result = parser.failure();
    outcome.position = parser.failure_position();
    // Drops the part built before the failure, so a failed outcome holds an Undefined value.
    outcome.value = json::Value();
  }
  // Fits: the parse spent no more than was available.
  (void)InputBudget::charge(parser.spent());
  return outcome;
}

}  // namespace jsontext
