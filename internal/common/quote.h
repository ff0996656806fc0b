// Double-quoted text for messages ("%q"): a backslash before an inner double
// quote or backslash, and escapes for what cannot be printed.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Quotes text: printable ASCII and well-formed UTF-8 stay as they are, except
// '"' and '\\'; \a \b \f \n \r \t \v for those controls; other controls and
// bytes that are not valid UTF-8 as \xNN; C1 controls, U+2028, U+2029 and
// U+FEFF as \uNNNN.
std::string Quote(std::string_view text);

// Text for the middle of a log line, unquoted: ASCII controls (newlines
// above all, which would split the line) as \n \r \t or \xNN, and a
// backslash doubled so that an escape cannot be forged; everything else as
// it is.
std::string OneLine(std::string_view text);

}  // namespace common
