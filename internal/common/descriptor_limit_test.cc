// The open file limit: a low soft limit under a higher hard one is raised
// to the hard one, so a journal of many files can be read whole.
#include "internal/common/descriptor_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace common {
namespace {

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 512) GTEST_SKIP() << "the hard limit is below 512 here";
  limit.rlim_cur = 64;  // as a unit without LimitNOFILE would get, only lower
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(raised->soft, raised->hard);
  EXPECT_EQ(raised->hard, uint64_t(limit.rlim_max));
  // More files open at once than the old soft limit allowed.
  std::vector<int> open;
  for (int i = 0; i < 200; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "file " << i;
    open.push_back(fd);
  }
  for (int fd : open) ::close(fd);
  // Already raised: nothing to do, the same limits.
  auto again = RaiseDescriptorLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->soft, raised->soft);
}

}  // namespace
}  // namespace common
