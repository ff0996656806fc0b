/*
 * Checks ErrnoText against exact glibc wording and its numeric fallback.
 */
#include "internal/common/errno_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ErrnoTextTest, LowersInitialCapitalAndKeepsAbbreviations) {
  EXPECT_EQ(ErrnoText(2), "no such file or directory");
  EXPECT_EQ(ErrnoText(13), "permission denied");
  EXPECT_EQ(ErrnoText(22), "invalid argument");
  EXPECT_EQ(ErrnoText(74), "bad message");
  EXPECT_EQ(ErrnoText(5), "input/output error");
  // The capitals in "I/O" come later in the text, so only the first letter is lowered.
  EXPECT_EQ(ErrnoText(121), "remote I/O error");
  EXPECT_EQ(ErrnoText(73), "RFS specific error");
}

TEST(ErrnoTextTest, UnassignedAndOutOfRangeNumbers) {
  // 0 and 133 sit just outside the accepted range.
  for (int n : {0, -1, 41, 58, 133, 1000}) EXPECT_EQ(ErrnoText(n), "errno " + std::to_string(n));
}

}  // namespace
}  // namespace common
