/*
 * Makes text fit for one printed line by escaping control bytes. Quote adds double quotes and also
 * checks UTF-8, while OneLine adds none and passes bytes of 0x80 and above through unchecked. Both
 * double the backslash, so an escape can be told from the same characters in the input.
 */
#include "internal/common/quote.h"

#include "internal/common/utf8.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first, keeping leading zeros: 0x7 with two
// digits gives 07, and 0x2028 with four takes shifts 12, 8, 4 and 0.
void AppendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t rune = 0;
      size_t n = DecodeUtf8(text, i, &rune);
      // Zero means no valid sequence starts here. Only this one byte is then escaped, and decoding
      // resumes at the next.
      if (n == 0) {
        AppendHexEscape(out, 'x', c, 2);
        ++i;
      } else if (rune <= 0x9F || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) {
        AppendHexEscape(out, 'u', rune, 4);
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          AppendHexEscape(out, 'x', c, 2);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison with
    // 0x20 as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      AppendHexEscape(out, 'x', byte, 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace common
