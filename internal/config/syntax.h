// Text syntaxes of setting values: booleans, integers and durations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace config {

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; the
// empty text is false. The error is the explanation only.
common::Result<bool> ParseBoolText(std::string_view text);

// Optional sign, then decimal digits or digits after a base prefix ("0x",
// "0o" or a bare leading "0", "0b", either case); single underscores may
// stand between digits. The empty text gives 0.
common::Result<int64_t> ParseIntText(std::string_view text);

// The same without a sign.
common::Result<uint64_t> ParseUintText(std::string_view text);

// Optional sign, then numbers with optional fractions and units ns, us, µs,
// μs, ms, s, m, h (as in "1h30m", "1.5h"); "0" alone is zero. Gives
// nanoseconds.
common::Result<int64_t> ParseDurationText(std::string_view text);

// Shortest decimal form of value without an exponent.
std::string FloatText(double value);

}  // namespace config
