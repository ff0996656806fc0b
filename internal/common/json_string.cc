#include "internal/common/json_string.h"

#include <array>
#include <cstdint>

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

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  out.reserve(out.size() + size + 2);
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < size) {
    uint8_t cls = kClasses[bytes[i]];
    if (cls == kCopy) {
      ++i;
      continue;
    }
    if (cls == kMultiByte) {
      uint32_t rune = 0;
      size_t n = DecodeUtf8(text, i, &rune);
      if (n != 0 && rune != 0x2028 && rune != 0x2029) {
        i += n;
        continue;
      }
      out.append(text.data() + run, i - run);
      if (n == 0) {
        out.append("\\ufffd", 6);
        i += 1;
      } else {
        out.append(rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
        i += n;
      }
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    AppendEscape(out, bytes[i]);
    ++i;
    run = i;
  }
  out.append(text.data() + run, size - run);
  out.push_back('"');
}

}  // namespace common
