// UTF-8 decoding shared by the text encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence that starts text[at] (a byte of
// 0x80 or above), or 0 when it does not begin one: overlong forms, encoded
// surrogates, values above U+10FFFF, stray continuation bytes and sequences
// cut short are not well-formed. Stores the code point in *rune on success.
inline size_t DecodeUtf8(std::string_view text, size_t at, uint32_t* rune) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  size_t left = text.size() - at;
  unsigned char c = s[0];
  auto cont = [&](size_t i) { return i < left && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    *rune = (uint32_t(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && s[1] > 0x9F) return 0;  // surrogate
    *rune = (uint32_t(c & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && s[1] > 0x8F) return 0;  // above U+10FFFF
    *rune = (uint32_t(c & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) | (uint32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    return 4;
  }
  return 0;
}

// True when the whole text is well-formed UTF-8.
inline bool IsValidUtf8(std::string_view text) {
  uint32_t rune;
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = DecodeUtf8(text, i, &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace common
