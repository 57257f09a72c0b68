// Bounded echoes of client input in the service's own refusals and their log
// records: a client's target or method may be large and may hold control
// bytes; what these return is short and stays on one line (quoted) or is
// cut at a character (bounded). The library keeps its own helpers for its
// texts; the service has these so that it depends on no library module.
//
// Header only; every function is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::master::detail::text {

// `text` between double quotes, '"' and '\' escaped by a backslash, newline,
// carriage return and tab as \n, \r and \t, every other byte below 0x20 and
// 0x7F as \xNN; at most the first `limit` bytes, a longer text ending in
// "..." before the closing quote.
inline std::string quoted(std::string_view text, std::size_t limit = 256) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const std::string_view shown = text.substr(0, limit);
  std::string out = "\"";
  out.reserve(shown.size() + 8);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += '\\';
      out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  if (text.size() > shown.size()) out += "...";
  out += '"';
  return out;
}

// `text` itself when it has at most `limit` bytes; otherwise its first
// bytes, cut before a UTF-8 character that would not fit whole, and
// " ... (N more bytes)".
inline std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + " ... (" + std::to_string(text.size() - cut) + " more bytes)";
}

}  // namespace orv::master::detail::text
