// Fuzzes the integer, duration and boolean syntaxes: never crash, and a
// plain decimal integer reads as the C library reads it.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/config/syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto integer = config::ParseIntText(text);
  // These parsers must only not crash; their answers are not checked here.
  (void)config::ParseUintText(text);
  (void)config::ParseDurationText(text);
  (void)config::ParseBoolText(text);
  bool plain_decimal = !text.empty() && text.size() < 30 && text[0] >= '1' && text[0] <= '9';
  for (char c : text) plain_decimal = plain_decimal && c >= '0' && c <= '9';
  if (plain_decimal) {
    errno = 0;
    long long expected = std::strtoll(text.c_str(), nullptr, 10);
    bool in_range = errno == 0;
    if (in_range != integer.has_value()) __builtin_trap();
    if (in_range && *integer != expected) __builtin_trap();
  }
  return 0;
}
