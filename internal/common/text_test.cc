/*
 * Checks the wording that ends up in error messages: system error texts by number, quoted text,
 * and the joining of a phrase with its cause.
 */
#include <gtest/gtest.h>

#include "internal/common/errno_text.h"
#include "internal/common/error.h"
#include "internal/common/quote.h"

namespace common {
namespace {

TEST(ErrnoTextTest, LowersInitialCapitalAndKeepsAbbreviations) {
  EXPECT_EQ(ErrnoText(2), "no such file or directory");
  EXPECT_EQ(ErrnoText(13), "permission denied");
  EXPECT_EQ(ErrnoText(22), "invalid argument");
  EXPECT_EQ(ErrnoText(74), "bad message");
  EXPECT_EQ(ErrnoText(5), "input/output error");
  EXPECT_EQ(ErrnoText(121), "remote I/O error");
  // An abbreviation at the start must keep its capitals, unlike the ordinary first words above.
  EXPECT_EQ(ErrnoText(73), "RFS specific error");
}

TEST(ErrnoTextTest, UnassignedAndOutOfRangeNumbers) {
  // Numbers without a text of their own, such as 0, negatives and the gap at 41, still give a
  // message that names the number.
  for (int n : {0, -1, 41, 58, 133, 1000}) EXPECT_EQ(ErrnoText(n), "errno " + std::to_string(n));
}

TEST(QuoteTest, EscapesWhatCannotBePrinted) {
  EXPECT_EQ(Quote("config"), "\"config\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\t\n\x01\x7f"), "\"\\t\\n\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("\xFF"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xE2\x80\xA8"), "\"\\u2028\"");
}

TEST(ErrorTest, WrapPutsPhraseBeforeCause) {
  EXPECT_EQ(Error::Wrap("failed to create journal reader", Error("boom")).message(),
            "failed to create journal reader: boom");
}

}  // namespace
}  // namespace common
