// Fuzzes EncodeEntry on arbitrary bytes: the output must be valid JSON whose
// strings decode back to the input, with each byte that does not begin a
// well-formed UTF-8 sequence read as U+FFFD. The input is split at its
// first two zero bytes into a field name, a field value and the cursor.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/common/utf8.h"
#include "internal/journal/entry.h"
#include "test/support/json_check.h"

namespace {

// The input as the encoder must render it once decoded.
std::string Expected(std::string_view raw) {
  std::string out;
  uint32_t rune;
  for (size_t i = 0; i < raw.size();) {
    if (static_cast<unsigned char>(raw[i]) < 0x80) {
      out.push_back(raw[i++]);
      continue;
    }
    size_t n = common::DecodeUtf8(raw, i, &rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t rune) {
  if (rune < 0x80) {
    out.push_back(char(rune));
  } else if (rune < 0x800) {
    out.push_back(char(0xC0 | (rune >> 6)));
    out.push_back(char(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(char(0xE0 | (rune >> 12)));
    out.push_back(char(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(char(0x80 | (rune & 0x3F)));
  }
}

// Decodes the JSON string starting at text[at] (its opening quote); moves
// at past it.
std::string DecodeString(const std::string& text, size_t& at) {
  std::string out;
  ++at;
  while (text[at] != '"') {
    char c = text[at++];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e = text[at++];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'u': {
        uint32_t rune = uint32_t(std::stoul(text.substr(at, 4), nullptr, 16));
        at += 4;
        AppendUtf8(out, rune);
        break;
      }
      default: __builtin_trap();
    }
  }
  ++at;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t first = input.find('\0');
  size_t second = first == std::string_view::npos ? std::string_view::npos : input.find('\0', first + 1);
  std::string_view name = input.substr(0, first);
  std::string_view value = first == std::string_view::npos ? "" : input.substr(first + 1, second - first - 1);
  std::string_view cursor = second == std::string_view::npos ? "" : input.substr(second + 1);
  journal::EntryRecord record;
  record.Fields.Set(name, value);
  record.Cursor = std::string(cursor);
  record.RealtimeTimestamp = size;
  auto text = journal::EncodeEntry(record);
  if (!text || !testsupport::IsValidJson(*text)) __builtin_trap();
  // Consumers find where an entry starts by this text: it must not appear
  // where a piece may begin, or that piece would pass for a start. Pieces
  // begin at multiples of at least 1 KiB; the text appears again only at
  // offset 10, when the first field is named "Fields" (quotes inside
  // strings are escaped).
  for (size_t again = text->find("{\"Fields\":", 1); again != std::string::npos;
       again = text->find("{\"Fields\":", again + 1)) {
    if (again != 10 || name != "Fields") __builtin_trap();
  }
  size_t at = std::string("{\"Fields\":{").size();
  if (DecodeString(*text, at) != Expected(name)) __builtin_trap();
  ++at;  // ':'
  if (DecodeString(*text, at) != Expected(value)) __builtin_trap();
  at += std::string("},\"Cursor\":").size();
  if (DecodeString(*text, at) != Expected(cursor)) __builtin_trap();
  return 0;
}
