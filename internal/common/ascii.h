// ASCII case for texts that are ASCII by definition (setting names, HTTP
// header names); other bytes pass unchanged, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace common {

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace common
