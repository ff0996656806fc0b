// The error of a failed libsystemd call: a phrase naming the step, a colon,
// a space and the error-number text of the negated result, which is also
// the error's code (EBADMSG, ...).
#pragma once

#include <string>
#include <string_view>

#include "internal/common/errno_text.h"
#include "internal/common/error.h"

namespace libsystemd {

inline std::unexpected<common::Error> FailWith(std::string_view phrase, int result) {
  return common::Fail(common::Error(std::string(phrase) + ": " + common::ErrnoText(-result), -result));
}

}  // namespace libsystemd
