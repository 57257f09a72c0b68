// Conversions between the framework's UTF-16 strings (fl::ustring) and
// UTF-8. Ill-formed input becomes U+FFFD; nothing throws except
// std::bad_alloc. Thread-safe.
#pragma once

#include "fl/i18n/codecvt.hpp"

#include <string>
#include <string_view>

namespace orv::i18n {

using fl::ustring;

std::string ustring_to_utf8(std::u16string_view text);
ustring utf8_to_ustring(std::string_view text);

}  // namespace orv::i18n
