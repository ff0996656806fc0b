// Error values shared by every module.
//
// An Error is an immutable message text, and beside it, where the layer that
// made it has one, a number that classifies it (the RPC layer puts its status
// code there) so that callers never parse the text to decide. Operations
// return Result<T> (a value or an Error) or Status (nothing or an Error);
// both must be used: ignoring one is a compile-time warning, and a
// deliberate discard is written as such with a comment. Nothing is signalled
// by exceptions across module boundaries.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, int code) : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  // The classifying number, when the layer that made the error gave one.
  std::optional<int> code() const { return code_; }

  // Returns "phrase: cause", the way a step of the program names itself in
  // front of the failure it met.
  static Error Wrap(std::string_view phrase, const Error& cause) {
    std::string text;
    text.reserve(phrase.size() + 2 + cause.message_.size());
    text.append(phrase).append(": ").append(cause.message_);
    Error wrapped(std::move(text));
    wrapped.code_ = cause.code_;
    return wrapped;
  }

 private:
  std::string message_;
  std::optional<int> code_;
};

// std::expected, made must-use: this standard library does not mark it so.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }

inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace common
