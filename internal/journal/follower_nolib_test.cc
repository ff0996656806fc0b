// A machine without libsystemd: the follower fails cleanly at its first
// operation. Its own binary, because the process-wide loader is changed.
#include <gtest/gtest.h>

#include "internal/journal/follower.h"
#include "internal/libsystemd/loader.h"

namespace journal {
namespace {

TEST(NoLibsystemdTest, OpenFailsEveryTimeAndTriesAgain) {
  libsystemd::OverrideSystemdNamesForTest({"libkelm-no-such-library.so.0"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    ReaderSettings settings;
    settings.EntryFormatter = EncodeEntry;
    auto follower = OpenFollower(settings);
    ASSERT_FALSE(follower);
    EXPECT_EQ(follower.error().message(), "unable to open a handle to the library");
  }
}

}  // namespace
}  // namespace journal
