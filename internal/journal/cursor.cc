/*
 * Finds a cursor's items by splitting at semicolons, handing out views into the caller's text, and
 * builds the number parsing and the entry count on that lookup.
 */
#include "internal/journal/cursor.h"

#include <charconv>

namespace journal {

std::optional<std::string_view> CursorValue(std::string_view cursor, std::string_view key) {
  for (size_t at = 0; at < cursor.size();) {
    size_t end = cursor.find(';', at);
    std::string_view item = cursor.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Requiring "=" right after the key matches whole names: key "s" passes over "seq=1". The size
    // check keeps that index in range.
    if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=') {
      return item.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> CursorNumber(std::string_view cursor, std::string_view key) {
  std::optional<std::string_view> text = CursorValue(cursor, key);
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
  // A parse that stops early, as at the "g" of "1g", or overflows 64 bits gives nullopt.
  if (ec != std::errc() || ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> EntriesBetween(std::string_view older, std::string_view newer) {
  std::optional<std::string_view> older_id = CursorValue(older, "s"), newer_id = CursorValue(newer, "s");
  std::optional<uint64_t> from = CursorNumber(older, "i"), to = CursorNumber(newer, "i");
  if (!older_id || !newer_id || *older_id != *newer_id || !from || !to || *to <= *from) return std::nullopt;
  // For i=a and i=d: 13 - 10 - 1 = 2.
  return *to - *from - 1;
}

}  // namespace journal
