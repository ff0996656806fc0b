// Text for an operating-system error number, as used in every message that
// reports a failed system or libsystemd call.
#pragma once

#include <string>

namespace common {

// The C library's description of errnum with an initial capital lowered
// (abbreviations such as "RFS" keep theirs), e.g. 2 -> "no such file or
// directory". Numbers outside 1..132, and 41 and 58 which Linux leaves
// unassigned, give "errno N". Thread-safe.
std::string ErrnoText(int errnum);

}  // namespace common
