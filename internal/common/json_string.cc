#include "internal/common/json_string.h"

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/common/utf8.h"

namespace common {
namespace {

// What to do with each byte: copy it, escape it, or check the UTF-8
// sequence it begins.
enum ByteClass : uint8_t { kCopy, kEscape, kMultiByte };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kMultiByte;
    } else {
      classes[c] = kCopy;
    }
  }
  return classes;
}

constexpr std::array<uint8_t, 256> kClasses = MakeClasses();
constexpr char kHex[] = "0123456789abcdef";

char* WriteEscape(char* out, unsigned char c) {
  switch (c) {
    case '"':
      *out++ = '\\';
      *out++ = '"';
      return out;
    case '\\':
      *out++ = '\\';
      *out++ = '\\';
      return out;
    case '\n':
      *out++ = '\\';
      *out++ = 'n';
      return out;
    case '\r':
      *out++ = '\\';
      *out++ = 'r';
      return out;
    case '\t':
      *out++ = '\\';
      *out++ = 't';
      return out;
    default:
      std::memcpy(out, "\\u00", 4);
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      return out + 6;
  }
}

#if defined(__SSE2__)
// A bit for each byte of chunk that needs attention (see kClasses): a
// signed compare below 0x20 also catches every byte of 0x80 and above;
// setting one bit pairs '"' (0x22) with '&' (0x26) and '<' (0x3C) with
// '>' (0x3E), whose codes differ only in that bit.
[[gnu::always_inline]] inline unsigned SpecialBytes(__m128i chunk) {
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
                   _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(chunk, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')),
                                _mm_cmpeq_epi8(_mm_or_si128(chunk, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'))));
  return unsigned(_mm_movemask_epi8(special));
}
#endif

// Index of the first byte at or after i that needs attention, or size.
// Sixteen bytes at a time where SSE2 is available.
size_t SkipPlain(const unsigned char* bytes, size_t i, size_t size) {
#if defined(__SSE2__)
  while (i + 16 <= size) {
    unsigned mask = SpecialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
    if (mask != 0) return i + size_t(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < size && kClasses[bytes[i]] == kCopy) ++i;
  return i;
}

// What WriteSpecial wrote up to, and how many bytes of text it consumed;
// returned in registers, so that the callers' position in text stays in
// one too.
struct Written {
  char* out;
  size_t consumed;
};

// Writes the byte at text[i], which needs attention, or the UTF-8 sequence
// it begins.
Written WriteSpecial(char* out, std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (kClasses[c] == kEscape) return {WriteEscape(out, c), 1};
  uint32_t rune = 0;
  size_t n = DecodeUtf8(text, i, &rune);
  if (n == 0) {
    std::memcpy(out, "\\ufffd", 6);
    return {out + 6, 1};
  }
  if (rune == 0x2028 || rune == 0x2029) {
    std::memcpy(out, rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
    return {out + 6, n};
  }
  std::memcpy(out, text.data() + i, n);
  return {out + n, n};
}

}  // namespace

char* WriteJsonString(char* out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  *out++ = '"';
  size_t i = 0;
  while (true) {
    size_t plain_end = SkipPlain(bytes, i, size);
    std::memcpy(out, bytes + i, plain_end - i);
    out += plain_end - i;
    i = plain_end;
    if (i == size) break;
    const Written written = WriteSpecial(out, text, i);
    out = written.out;
    i += written.consumed;
  }
  *out++ = '"';
  return out;
}

char* WriteJsonStringReadingAhead(char* out, std::string_view text) {
#if defined(__SSE2__)
  const char* bytes = text.data();
  const size_t size = text.size();
  *out++ = '"';
  size_t i = 0;
  while (i < size) {
    // Whole blocks in and out: what lies past the text is read but not
    // counted, and what is stored past the plain bytes is overwritten next.
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
    const size_t left = size - i;
    unsigned mask = SpecialBytes(chunk);
    if (left < 16) mask &= (1u << left) - 1;
    if (mask == 0) {
      const size_t plain = left < 16 ? left : 16;
      out += plain;
      i += plain;
      continue;
    }
    const size_t plain = size_t(__builtin_ctz(mask));
    out += plain;
    i += plain;
    const Written written = WriteSpecial(out, text, i);
    out = written.out;
    i += written.consumed;
  }
  *out++ = '"';
  return out;
#else
  return WriteJsonString(out, text);
#endif
}

void AppendJsonString(std::string& out, std::string_view text) {
  size_t old = out.size();
  out.resize_and_overwrite(old + MaxJsonStringSize(text.size()),
                           [&](char* data, size_t) { return size_t(WriteJsonString(data + old, text) - data); });
}

}  // namespace common
