// The resume point file: round trip, absent file, and files that are not
// resume points, which are refused and left untouched.
#include "internal/delivery/resume_point.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test/support/process.h"

namespace delivery {
namespace {

TEST(ResumePointTest, RoundTripAndReplace) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/cursor";
  auto none = ReadResumePoint(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::string cursor = "s=0123abcd;i=2a;b=ffee;m=3e8;t=5f0e4c3b2a190;x=9d8c7b6a5f4e3d2c";
  ASSERT_TRUE(WriteResumePoint(path, cursor));
  ASSERT_TRUE(WriteResumePoint(path, cursor + "0"));
  auto got = ReadResumePoint(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(**got, cursor + "0");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
      << "no temporary file is left behind";
}

// A rewrite in place cut short before its truncation leaves the new point
// followed by the tail of a longer one: the new point is read.
TEST(ResumePointTest, TheFirstCursorLineIsTheOneRead) {
  testsupport::TempDir dir;
  std::string path = dir.Write("cursor", "kelm-bot resume point 1\ncursor s=12;i=3\n2;x=9d8c7b6a\n");
  auto got = ReadResumePoint(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(**got, "s=12;i=3");
}

TEST(ResumePointTest, FilesThatAreNotResumePointsAreRefusedAndKept) {
  testsupport::TempDir dir;
  struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"empty", "", "not a kelm-bot resume point (no header line)"},
      {"other text", "hello\n", "not a kelm-bot resume point (no header line)"},
      {"no cursor", "kelm-bot resume point 1\n", "not a kelm-bot resume point (no cursor line)"},
      {"cut short", "kelm-bot resume point 1\ncursor s=12", "not a kelm-bot resume point (no cursor line)"},
      {"binary cursor", std::string("kelm-bot resume point 1\ncursor s=\x01\n"),
       "not a kelm-bot resume point (the cursor holds a byte that no cursor holds)"},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write(c.name, c.content);
    auto got = ReadResumePoint(path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "state file " + path + ": " + c.error) << c.name;
    EXPECT_EQ(testsupport::ReadFile(path), c.content) << c.name;
  }
  auto directory = ReadResumePoint(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "state file " + dir.path() + ": open " + dir.path() + ": not a regular file");
}

}  // namespace
}  // namespace delivery
