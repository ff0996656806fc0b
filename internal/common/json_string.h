// JSON string writing shared by the settings dump and the journal payload.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Appends text to out as a JSON string in double quotes. Besides the escapes
// JSON requires it writes "<", ">" and "&" as \u003c, \u003e and \u0026,
// U+2028 and U+2029 as \u2028 and \u2029, every other control byte as \u00XX
// (lower-case hex; \n, \r and \t keep their short forms) and each byte that
// does not begin a well-formed UTF-8 sequence as \ufffd. Runs of bytes that
// need no escape are copied in one piece.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace common
