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

// The most bytes WriteJsonString writes for text.
inline size_t MaxJsonStringSize(size_t text_size) { return 6 * text_size + 2 + 16; }

// Writes the same JSON string at out, which must have room for
// MaxJsonStringSize(text.size()) bytes (it may scribble up to that bound),
// and returns the end of what was written.
char* WriteJsonString(char* out, std::string_view text);

// How far past its text WriteJsonStringReadingAhead may read.
inline constexpr size_t kJsonReadAhead = 16;

// The same, faster for short texts, for text followed by at least
// kJsonReadAhead readable bytes (in the same buffer): it reads and writes
// whole 16-byte blocks, so it may read up to kJsonReadAhead bytes past the
// text. Room at out as for WriteJsonString.
char* WriteJsonStringReadingAhead(char* out, std::string_view text);

}  // namespace common
