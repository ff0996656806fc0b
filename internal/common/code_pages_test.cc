#include "internal/common/code_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace common {
namespace {

// A read-and-execute private mapping of a file, written to before it was
// made executable (as a debugger's breakpoint would be): its modified page
// must survive, while clean code mappings are released.
TEST(CodePagesTest, ReleasesCleanCodeAndKeepsModifiedPages) {
  char path[] = "/tmp/kelm-code-pages-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  std::string original(4096, 'a');
  ASSERT_EQ(::write(fd, original.data(), original.size()), ssize_t(original.size()));
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ASSERT_NE(page, MAP_FAILED);
  std::memcpy(page, "modified", 8);
  ASSERT_EQ(::mprotect(page, 4096, PROT_READ | PROT_EXEC), 0);

  EXPECT_GT(ReleaseCodePages(), 0u);  // this test's own libraries were resident
  EXPECT_EQ(std::memcmp(page, "modified", 8), 0);
  EXPECT_EQ(static_cast<const char*>(page)[8], 'a');
  // Released code runs again: this very test keeps going, and so does a
  // second release.
  EXPECT_GT(ReleaseCodePages(), 0u);
  ::munmap(page, 4096);
  ::close(fd);
}

}  // namespace
}  // namespace common
