/*
 * Converts strings between UTF-16 and UTF-8 through the fl::i18n converters, each filling a fresh
 * string.
 */
#include "orv/i18n/ustring.hpp"

namespace orv::i18n {

std::string ustring_to_utf8(std::u16string_view text) {
  std::string out;
  fl::i18n::utf16_to_utf8(text.data(), text.size(), out);
  return out;
}

ustring utf8_to_ustring(std::string_view text) {
  ustring out;
  fl::i18n::utf8_to_utf16(text, out);
  return out;
}

}  // namespace orv::i18n
