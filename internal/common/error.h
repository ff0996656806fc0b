// Error values shared by every module.
//
// An Error is an immutable message text. Operations return Result<T> (a value
// or an Error) or Status (nothing or an Error); nothing is signalled by
// exceptions across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // Returns "phrase: cause", the way a step of the program names itself in
  // front of the failure it met.
  static Error Wrap(std::string_view phrase, const Error& cause) {
    std::string text;
    text.reserve(phrase.size() + 2 + cause.message_.size());
    text.append(phrase).append(": ").append(cause.message_);
    return Error(std::move(text));
  }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace common
