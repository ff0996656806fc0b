// The SIGBUS guard answers only lost pages of mapped journal files.
#include "internal/journal/sigbus_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "test/support/process.h"

namespace journal {
namespace {

// Maps two pages of a new file named name, then truncates the file to
// nothing, so touching the map raises SIGBUS (BUS_ADRERR).
const volatile char* MapThenTruncate(const std::string& path) {
  long page = ::sysconf(_SC_PAGESIZE);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, 2 * page), 0);
  void* map = ::mmap(nullptr, size_t(2 * page), PROT_READ, MAP_SHARED, fd, 0);
  EXPECT_NE(map, MAP_FAILED);
  EXPECT_EQ(::ftruncate(fd, 0), 0);
  ::close(fd);
  return static_cast<const volatile char*>(map);
}

class SigbusGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto installed = InstallTruncationGuard();
    ASSERT_TRUE(installed) << installed.error().message();
  }
  testsupport::TempDir dir_;
};

TEST_F(SigbusGuardTest, LostPagesOfJournalFilesReadAsZeros) {
  for (const char* name : {"system.journal", "user-1000@0005f-0001.journal~"}) {
    std::string path = dir_.path() + "/" + name;
    const volatile char* map = MapThenTruncate(path);
    EXPECT_TRUE(InJournalFileMapping(const_cast<const char*>(map))) << name;
    const uint64_t before = TruncationsAnsweredOnThisThread();
    EXPECT_EQ(map[0], 0) << name;
    EXPECT_EQ(map[::sysconf(_SC_PAGESIZE) + 7], 0) << name;
    // Each lost page faults once; the reader learns which file it was.
    EXPECT_EQ(TruncationsAnsweredOnThisThread(), before + 2) << name;
    EXPECT_EQ(LastTruncatedFileOnThisThread(), path) << name;
    EXPECT_EQ(map[1], 0) << name;
    EXPECT_EQ(TruncationsAnsweredOnThisThread(), before + 2) << name;
  }
}

TEST_F(SigbusGuardTest, OtherFaultsStillKill) {
  std::string other = dir_.path() + "/data.bin";
  EXPECT_EXIT(
      {
        const volatile char* map = MapThenTruncate(other);
        (void)map[0];
      },
      ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(::kill(::getpid(), SIGBUS), ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(::raise(SIGBUS), ::testing::KilledBySignal(SIGBUS), "");
}

TEST_F(SigbusGuardTest, OnlyFileMappingsOfJournalsCount) {
  int on_stack = 0;
  EXPECT_FALSE(InJournalFileMapping(&on_stack));
  EXPECT_FALSE(InJournalFileMapping(nullptr));
  EXPECT_FALSE(InJournalFileMapping(reinterpret_cast<void*>(uintptr_t(4096))));
}

}  // namespace
}  // namespace journal
