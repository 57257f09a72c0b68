/*
 * Turns text into a form that a terminal only shows. A byte below 0x80 is judged by itself; any
 * other goes to the UTF-8 decoder, which gives a length and a code point, or 0. Nothing is kept
 * between calls.
 */
#include "demo_host/PrintableText.hpp"

#include <cstddef>
#include <cstdint>

namespace kyzor::demo {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// The length of the valid UTF-8 sequence at the start of `text` (whose
// first byte is 0x80 or more) and its code point; 0 when it is not valid.
std::size_t utf8_sequence(std::string_view text, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  // 0xC0 and 0xC1 could only begin overlong forms. For 0xC3 0xA9, 0x03 shifted by 6 and joined
  // with 0x29 gives U+00E9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // The minimum catches overlong forms that the lead byte lets through: 0xE0 0x80 0x80 decodes to
  // 0, below 0x800.
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string printable(std::string_view text, Newlines newlines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && !(byte == '\n' && newlines == Newlines::kept)) || byte == 0x7F) {
        append_escaped(out, "\\x", byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence(text.substr(i), code_point);
    if (length == 0) {
      append_escaped(out, "\\x", byte);
      // One byte only, so that what follows a broken lead byte is read afresh: 0xE2 0x41 gives
      // "\xE2A".
      ++i;
    } else if (code_point <= 0x9F) {
      // Decoded values start at 0x80, so this is exactly C1, and two digits are enough.
      append_escaped(out, "\\u00", code_point);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace kyzor::demo
