// A strict JSON syntax check for tests (RFC 8259), so tests need no JSON
// library to tell whether a text parses.
#pragma once

#include <string_view>

namespace testsupport {

// True when text is exactly one JSON value (with optional whitespace).
bool IsValidJson(std::string_view text);

}  // namespace testsupport
