/*
 * Checks that wrapping an error joins phrase and cause with a colon and space.
 */
#include "internal/common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ErrorTest, WrapPutsPhraseBeforeCause) {
  EXPECT_EQ(Error::Wrap("failed to create journal reader", Error("boom")).message(),
            "failed to create journal reader: boom");
}

}  // namespace
}  // namespace common
