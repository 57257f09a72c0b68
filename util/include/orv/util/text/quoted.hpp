// Bounded echoes of client input in texts meant for people: the reasons of
// error answers and the log records of refused requests. A client's input
// may be large and may hold control bytes; what these helpers return is
// short and stays on one line (quoted) or cut at a character (bounded).
//
// Header only; every function is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::util::text {

// `text` between double quotes, with '"' and '\' escaped by a backslash,
// newline, carriage return and tab as \n, \r and \t, and every other byte
// below 0x20 and 0x7F as \xNN. Only the first `limit` bytes of `text` are
// written; a longer text ends in "..." before the closing quote.
inline std::string quoted(std::string_view text, std::size_t limit = 256) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  const std::string_view shown = text.substr(0, limit);
  out.reserve(shown.size() + 8);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  if (text.size() > shown.size()) out += "...";
  out += '"';
  return out;
}

// `text` as it stands when it has at most `limit` bytes; otherwise its
// first bytes, cut before a UTF-8 character that would not fit whole, and
// " ... (N more bytes)".
inline std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back off continuation bytes (10xxxxxx) so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + " ... (" + std::to_string(text.size() - cut) + " more bytes)";
}

}  // namespace orv::util::text
