/*
 * Turns an error number into the C library's text, adjusted to read well in the middle of a
 * message.
 */
#include "internal/common/errno_text.h"

#include <cctype>
#include <cstring>

namespace common {

std::string ErrnoText(int errnum) {
  if (errnum < 1 || errnum > 132 || errnum == 41 || errnum == 58) {
    return "errno " + std::to_string(errnum);
  }
  // strerrordesc_np is locale-independent and thread-safe, unlike strerror.
  const char* description = strerrordesc_np(errnum);
  if (description == nullptr) return "errno " + std::to_string(errnum);
  std::string text(description);
  // A capital second letter marks an abbreviation: "RFS specific error" stays, while "No such file
  // or directory" starts with a small n.
  bool abbreviation = text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]));
  if (!abbreviation && !text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace common
