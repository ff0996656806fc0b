/*
 * Pins the exact output of both text escapers by comparing it with literal strings, so a change to
 * a single escape shows up here.
 */
#include "internal/common/quote.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(QuoteTest, EscapesWhatCannotBePrinted) {
  EXPECT_EQ(Quote("config"), "\"config\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\t\n\x01\x7f"), "\"\\t\\n\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xFF"), "\"\\xff\"");
  // These three bytes are well-formed UTF-8, yet U+2028 is a line separator and so is escaped.
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
}

}  // namespace
// Values put into a log line keep it one line.
TEST(OneLineTest, EscapesControlsAndBackslashesOnly) {
  struct {
    // Kept as std::string because one case holds an embedded NUL, so its length of 10 has to be
    // given.
    std::string text, want;
  } cases[] = {
      {"plain text, \"quoted\", é", "plain text, \"quoted\", é"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0bell\a\x7f", 10), "nul\\x00bell\\x07\\x7f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.text), c.want) << c.text;
}

}  // namespace common
