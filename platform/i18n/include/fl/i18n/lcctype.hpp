// Locale-independent character classes of the host's text library. Pure
// functions; any thread may call them.
#pragma once

namespace fl::i18n::lcctype {

// True for the ASCII white-space bytes: space, tab, line feed, vertical tab,
// form feed and carriage return. Never depends on the C locale.
constexpr bool isspace_ascii(int c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace fl::i18n::lcctype
