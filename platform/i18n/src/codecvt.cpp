/*
 * Decodes and encodes text in two free functions that append to the caller's string; the converter
 * classes check the encoding name on construction, then run these functions on a fresh string.
 * Decoding gathers a sequence into one code point before judging it, and encoding joins surrogate
 * pairs before append_utf8 splits the result into bytes. Ill-formed input yields kReplacement and
 * the loop goes on.
 */
#include "fl/i18n/codecvt.hpp"

#include <cstdint>

namespace fl::i18n {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

void check_encoding(std::string_view encoding) {
  if (encoding != "UTF-8") {
    throw std::invalid_argument("unsupported text encoding: " + std::string(encoding));
  }
}

// Does not check for surrogates or values past U+10FFFF; the caller must rule them out.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void utf8_to_utf16(std::string_view in, ustring& out) {
  // Enough for the whole result: one to three bytes give one unit, four give two, and a
  // replacement uses up at least one byte.
  out.reserve(out.size() + in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p != end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      out.push_back(lead);
      ++p;
      continue;
    }
    int length;
    char32_t cp;
    char32_t min;
    // C0 and C1 could start only overlong forms, and F5 upward only values past U+10FFFF; they
    // share the last branch with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++p;
      continue;
    }
    int taken = 1;
    // Stops at a byte that is no continuation, leaving it to be read as the next lead: E2 82 41
    // gives U+FFFD, then "A".
    while (taken < length && p + taken != end && (p[taken] & 0xC0) == 0x80) {
      cp = (cp << 6) | (p[taken] & 0x3F);
      ++taken;
    }
    p += taken;
    if (taken < length || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
    } else if (cp >= 0x10000) {
      // For U+1F600 this leaves 0xF600: the upper ten bits, 0x3D, make D83D and the lower ten,
      // 0x200, make DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
}

void utf16_to_utf8(const char16_t* in, std::size_t size, std::string& out) {
  out.reserve(out.size() + size);
  for (std::size_t i = 0; i < size; ++i) {
    const char16_t unit = in[i];
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < size && in[i + 1] >= 0xDC00 &&
               in[i + 1] <= 0xDFFF) {
      append_utf8(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (in[i + 1] - 0xDC00), out);
      // The low half is already written; without this step it would be read again as unpaired.
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(kReplacement, out);
    } else {
      append_utf8(unit, out);
    }
  }
}

codecvt_string_to_ustring::codecvt_string_to_ustring(std::string_view encoding) {
  check_encoding(encoding);
}

ustring codecvt_string_to_ustring::convert(std::string_view in) const {
  ustring out;
  utf8_to_utf16(in, out);
  return out;
}

codecvt_ustring_to_string::codecvt_ustring_to_string(std::string_view encoding) {
  check_encoding(encoding);
}

std::string codecvt_ustring_to_string::convert(std::u16string_view in) const {
  return convert(in.data(), in.size());
}

std::string codecvt_ustring_to_string::convert(const char16_t* in, std::size_t size) const {
  std::string out;
  utf16_to_utf8(in, size, out);
  return out;
}

}  // namespace fl::i18n
