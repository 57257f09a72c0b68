// The host's text converters between UTF-8 (std::string) and UTF-16
// (fl::ustring). A converter is made for an encoding name; only "UTF-8" is
// known. Converters hold no state between calls and may be shared between
// threads.
//
// Invalid input never fails: each ill-formed UTF-8 sequence (bad lead byte,
// missing continuation, overlong form, surrogate code point, value above
// U+10FFFF) and each unpaired UTF-16 surrogate becomes U+FFFD.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace fl {

// Text as UTF-16 code units, the host's char array element type.
using ustring = std::u16string;

namespace i18n {

// Appends the UTF-16 form of UTF-8 `in` to `out`.
void utf8_to_utf16(std::string_view in, ustring& out);
// Appends the UTF-8 form of UTF-16 `in` (`size` code units) to `out`.
void utf16_to_utf8(const char16_t* in, std::size_t size, std::string& out);

// Converts UTF-8 text to UTF-16.
class codecvt_string_to_ustring {
 public:
  // Throws: std::invalid_argument for an encoding other than "UTF-8".
  explicit codecvt_string_to_ustring(std::string_view encoding);
  ustring convert(std::string_view in) const;
};

// Converts UTF-16 text to UTF-8.
class codecvt_ustring_to_string {
 public:
  // Throws: std::invalid_argument for an encoding other than "UTF-8".
  explicit codecvt_ustring_to_string(std::string_view encoding);
  std::string convert(std::u16string_view in) const;
  std::string convert(const char16_t* in, std::size_t size) const;
};

}  // namespace i18n
}  // namespace fl
