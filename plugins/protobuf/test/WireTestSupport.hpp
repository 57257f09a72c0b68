// Helpers shared by the protobuf serializer's tests: message bytes written
// by hand, so that a test can state lengths the encoder would never write.
#pragma once

#include <cstdint>
#include <string>

namespace wire_test {

// `v` as a base-128 varint.
inline std::string varint(std::uint64_t v) {
  std::string out;
  do {
    char byte = static_cast<char>(v & 0x7F);
    v >>= 7;
    if (v != 0) byte = static_cast<char>(byte | 0x80);
    out += byte;
  } while (v != 0);
  return out;
}

// A length-delimited field `field` whose length says `claimed` bytes,
// followed by `content` (which may be shorter than the claim).
inline std::string claiming(std::uint32_t field, std::uint64_t claimed, const std::string& content) {
  return varint((field << 3) | 2) + varint(claimed) + content;
}

// A length-delimited field `field` holding `content`.
inline std::string length_delimited(std::uint32_t field, const std::string& content) {
  return claiming(field, content.size(), content);
}

}  // namespace wire_test
