/*
 * Turns setting text into a bool, a 64-bit integer or nanoseconds, and a double back into text.
 * Both integer parsers share ParseMagnitude, which reads unsigned digits; ParseIntText strips the
 * sign first and checks the signed range afterwards. Durations have their own digit loop, which
 * sums unsigned nanoseconds and applies the sign last. Failures are returned as messages that
 * quote the text, and no state is kept between calls.
 */
#include "internal/config/syntax.h"

#include <charconv>
#include <cmath>

#include "internal/common/quote.h"

namespace config {
namespace {

// text comes without its sign; whole is what was written, for messages. A sign still in text is
// refused, since from_chars reads none for an unsigned type, so "--1" fails here.
common::Result<uint64_t> ParseMagnitude(std::string_view text, std::string_view whole) {
  int base = 10;
  std::string_view digits = text;
  bool prefixed = false;
  if (digits.size() > 1 && digits[0] == '0') {
    char p = static_cast<char>(digits[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      digits.remove_prefix(2);
      prefixed = true;
    } else {
      // A bare leading zero means octal: "017" gives 15, and "08" fails because 8 is no octal
      // digit.
      base = 8;
      digits.remove_prefix(1);
      prefixed = true;
    }
  }
  auto invalid = [&] { return common::Fail("invalid syntax in " + common::Quote(whole)); };
  std::string clean;
  clean.reserve(digits.size());
  bool last_was_digit = prefixed;  // "0x_1f" keeps the prefix as a digit
  for (char c : digits) {
    if (c == '_') {
      // An underscore needs a digit or a prefix before it, which refuses "_1" and "1__0"; the
      // check after the loop refuses "1_".
      if (!last_was_digit) return invalid();
      last_was_digit = false;
      continue;
    }
    clean.push_back(c);
    last_was_digit = true;
  }
  if (!last_was_digit) return invalid();
  if (clean.empty()) {
    if (prefixed && base == 8) return uint64_t{0};  // a lone "0"
    return invalid();
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value, base);
  if (ec == std::errc::result_out_of_range) return common::Fail("value out of range in " + common::Quote(whole));
  // from_chars stops at the first character outside the base, so an early end means trailing junk,
  // as in "1e3".
  if (ec != std::errc() || end != clean.data() + clean.size()) return invalid();
  return value;
}

}  // namespace

common::Result<bool> ParseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return common::Fail("invalid syntax in " + common::Quote(text));
}

common::Result<int64_t> ParseIntText(std::string_view text) {
  if (text.empty()) return int64_t{0};
  bool negative = false;
  std::string_view body = text;
  if (body[0] == '-' || body[0] == '+') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto magnitude = ParseMagnitude(body, text);
  if (!magnitude) return std::unexpected(magnitude.error());
  // The negative side reaches one further, to 9223372036854775808. Negating in unsigned arithmetic
  // then gives INT64_MIN without signed overflow.
  uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (*magnitude > limit) return common::Fail("value out of range in " + common::Quote(text));
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

common::Result<uint64_t> ParseUintText(std::string_view text) {
  if (text.empty()) return uint64_t{0};
  return ParseMagnitude(text, text);
}

common::Result<int64_t> ParseDurationText(std::string_view text) {
  auto invalid = [&] { return common::Fail("invalid duration " + common::Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  constexpr uint64_t kLimit = uint64_t(INT64_MAX) + 1;  // magnitude of the most negative duration
  uint64_t total = 0;
  while (!s.empty()) {
    // Digits before the fraction.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The flag stays set while whole goes on wrapping, so a wrapped value is not mistaken for a
      // small one.
      if (whole > (kLimit - 9) / 10) overflow = true;
      whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
    }
    size_t whole_digits = i;
    // Fraction, kept as digits scaled by a power of ten.
    uint64_t fraction = 0;
    double scale = 1;
    size_t fraction_digits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that no longer fit are skipped without touching scale, so they cost precision but
        // not magnitude.
        if (fraction <= (UINT64_MAX - 9) / 10) {
          fraction = fraction * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
        ++fraction_digits;
      }
    }
    if (whole_digits == 0 && fraction_digits == 0) return invalid();
    if (overflow) return invalid();
    // The unit runs up to the next digit or dot, so "1h-2m" yields the unit "h-" and fails as
    // unknown.
    size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    std::string_view unit = s.substr(unit_start, i - unit_start);
    if (unit.empty()) return common::Fail("missing unit in duration " + common::Quote(text));
    uint64_t per;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      per = 1000;
    } else if (unit == "ms") {
      per = 1000000;
    } else if (unit == "s") {
      per = 1000000000;
    } else if (unit == "m") {
      per = 60ull * 1000000000;
    } else if (unit == "h") {
      per = 3600ull * 1000000000;
    } else {
      return common::Fail("unknown unit " + common::Quote(unit) + " in duration " + common::Quote(text));
    }
    // Dividing first keeps whole * per from wrapping; for hours the largest whole is 2562047.
    if (whole > kLimit / per) return invalid();
    uint64_t value = whole * per;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3600000000000 / 10) = 1800000000000 ns; parts of a nanosecond
      // are cut off.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(per) / scale));
    }
    // Testing value first keeps kLimit - value from wrapping.
    if (value > kLimit || total > kLimit - value) return invalid();
    total += value;
    s.remove_prefix(i);
  }
  if (negative) return static_cast<int64_t>(0 - total);
  // A total of exactly 2^63 fits only as a negative duration.
  if (total > uint64_t(INT64_MAX)) return invalid();
  return static_cast<int64_t>(total);
}

std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Fixed notation writes out the zeros of very large and very small doubles, which can take over
  // 300 characters.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

}  // namespace config
