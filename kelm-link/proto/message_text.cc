/*
 * Builds the text form in two steps: a width table gives the exact size, then the fields are
 * written straight into a string of that size. Both steps use the same table, so the size and the
 * bytes written agree.
 */
#include "kelm-link/proto/message_text.h"

#include <array>
#include <cstdint>

namespace kelm_link {
namespace {

// Bytes each input byte takes in the text form.
constexpr std::array<uint8_t, 256> MakeWidths() {
  std::array<uint8_t, 256> widths{};
  for (int c = 0; c < 256; ++c) {
    if (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\\') {
      widths[c] = 2;
    } else if (c < 0x20 || c > 0x7E) {
      widths[c] = 4;
    } else {
      widths[c] = 1;
    }
  }
  return widths;
}

constexpr std::array<uint8_t, 256> kWidths = MakeWidths();

// Reads bytes as unsigned char, since a negative char would index outside the table.
size_t QuotedSize(const std::string& value) {
  size_t size = 0;
  for (unsigned char c : value) size += kWidths[c];
  return size;
}

// Writes name:"value" and a space at out; returns the end.
char* WriteField(char* out, std::string_view name, const std::string& value) {
  for (char c : name) *out++ = c;
  *out++ = ':';
  *out++ = '"';
  for (unsigned char c : value) {
    switch (kWidths[c]) {
      case 1: *out++ = static_cast<char>(c); break;
      case 2:
        *out++ = '\\';
        *out++ = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : static_cast<char>(c);
        break;
      // Three octal digits, high bits first: 0xC3 is 195, giving 3, 0 and 3, so \303.
      default:
        *out++ = '\\';
        *out++ = static_cast<char>('0' + (c >> 6));
        *out++ = static_cast<char>('0' + ((c >> 3) & 7));
        *out++ = static_cast<char>('0' + (c & 7));
    }
  }
  *out++ = '"';
  *out++ = ' ';
  return out;
}

constexpr std::string_view kTopic = "topic";
constexpr std::string_view kPayload = "payload";

}  // namespace

std::string String(const Message& message) {
  const std::string& topic = message.topic();
  const std::string& payload = message.payload();
  size_t size = 0;
  // The 4 covers the colon, two quotes and the trailing space: topic "t" takes 5 + 4 + 1 = 10
  // bytes.
  if (!topic.empty()) size += kTopic.size() + 4 + QuotedSize(topic);
  if (!payload.empty()) size += kPayload.size() + 4 + QuotedSize(payload);
  std::string text(size, '\0');
  char* out = text.data();
  if (!topic.empty()) out = WriteField(out, kTopic, topic);
  if (!payload.empty()) WriteField(out, kPayload, payload);
  return text;
}

}  // namespace kelm_link
