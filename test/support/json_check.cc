/*
 * Checks JSON by recursive descent without building a value. One position moves forward through
 * the text and is shared by all the methods, which consume what they match and return false at the
 * first mismatch. After a false the position means nothing, so the whole check ends there.
 */
#include "test/support/json_check.h"

#include <cstring>

namespace testsupport {
namespace {

class Checker {
 public:
  explicit Checker(std::string_view text) : s_(text) {}

  bool Document() {
    Space();
    if (!Value(0)) return false;
    Space();
    // Anything left after the value fails the text, so "1 2" is refused.
    return i_ == s_.size();
  }

 private:
  void Space() {
    while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]) != nullptr && s_[i_] != '\0') ++i_;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool Number() {
    Eat('-');
    // A leading 0 stands alone: in "012" the number ends after the 0, and the caller then refuses
    // the "12" left over.
    if (Eat('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      // Taken as unsigned, so that bytes from 0x80 up do not count as control characters below
      // 0x20.
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= s_.size() || std::strchr("0123456789abcdefABCDEF", s_[i_]) == nullptr) return false;
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return false;
        }
      }
    }
    return false;
  }
  bool Value(int depth) {
    // Bounds the recursion, so that deeply nested input is refused instead of using up the stack.
    // The outermost value has depth 0.
    if (depth > 512 || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      Space();
      if (Eat('}')) return true;
      // A comma must be followed by another member, so "{}" passes above but a trailing comma
      // fails in String.
      do {
        Space();
        if (!String()) return false;
        Space();
        if (!Eat(':')) return false;
        Space();
        if (!Value(depth + 1)) return false;
        Space();
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++i_;
      Space();
      if (Eat(']')) return true;
      do {
        Space();
        if (!Value(depth + 1)) return false;
        Space();
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') return String();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    // Any other first character lands here and fails for want of a digit.
    return Number();
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsValidJson(std::string_view text) { return Checker(text).Document(); }

}  // namespace testsupport
