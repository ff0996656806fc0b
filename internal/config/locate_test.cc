/*
 * Checks variable expansion, path cleaning and the file search. The text functions get a made-up
 * environment from FakeEnv, while the search tests create real files in a temporary directory that
 * the fixture makes before each test and removes after it.
 */
#include "internal/config/locate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace config {
namespace {

// The lambda keeps its own copy of vars, so the lookup stays usable after this function returns.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ExpandEnvTest, ReplacesBothForms) {
  auto env = FakeEnv({{"HOME", "/home/k"}, {"A_1", "x"}});
  EXPECT_EQ(ExpandEnv("$HOME/etc", env), "/home/k/etc");
  EXPECT_EQ(ExpandEnv("${HOME}etc", env), "/home/ketc");
  // An unset variable leaves nothing behind, hence the double slash: ExpandEnv does not clean the
  // path.
  EXPECT_EQ(ExpandEnv("/$A_1/$UNSET/z", env), "/x//z");
  EXPECT_EQ(ExpandEnv("cost$", env), "cost$");
  EXPECT_EQ(ExpandEnv("${unclosed", env), "${unclosed");
}

TEST(CleanPathTest, Lexical) {
  EXPECT_EQ(CleanPath("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(CleanPath("/a/b/../../.."), "/");
  EXPECT_EQ(CleanPath("/a/../b/c/.."), "/b");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
}

TEST(SearchDirectoryTest, RelativeBecomesAbsoluteAndEmptyIsNone) {
  auto env = FakeEnv({{"HOME", "/home/k"}});
  EXPECT_EQ(SearchDirectory("$HOME/etc/", env), "/home/k/etc");
  // The expected value is built from the real working directory, since SearchDirectory reads it
  // from the process.
  EXPECT_EQ(SearchDirectory("rel/./dir", env), CleanPath(std::filesystem::current_path().string() + "/rel/dir"));
  EXPECT_EQ(SearchDirectory("", env), std::nullopt);
}

class FindConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, so TearDown must empty it: a config.json left by one test would change what
    // the next one finds.
    dir_ = std::filesystem::temp_directory_path() / ("kelm-locate-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Touch(const std::string& name) { std::ofstream(dir_ / name) << "a: 1\n"; }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(FindConfigFileTest, SuffixOrderThenBareName) {
  Touch("config.yaml");
  EXPECT_EQ(FindConfigFile(dir_.string(), "config"), Path("config.yaml"));
  // config.yaml is still there, so this shows that json comes before yaml in the suffix order.
  Touch("config.json");
  EXPECT_EQ(FindConfigFile(dir_.string(), "config"), Path("config.json"));
  EXPECT_EQ(FindConfigFile(dir_.string(), "config.yaml"), Path("config.yaml"));
}

TEST_F(FindConfigFileTest, DirectoriesArePassedOver) {
  // json is the first suffix tried, so the search meets this directory before it reaches
  // config.ini.
  std::filesystem::create_directories(dir_ / "config.json");
  Touch("config.ini");
  EXPECT_EQ(FindConfigFile(dir_.string(), "config"), Path("config.ini"));
}

TEST_F(FindConfigFileTest, NotFoundNamesBaseAndDirectory) {
  auto got = FindConfigFile(dir_.string(), "config");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Config File \"config\" Not Found in \"[" + dir_.string() + "]\"");
  // With no directory nothing is probed, and the brackets in the message stay empty.
  auto none = FindConfigFile(std::nullopt, "config");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Config File \"config\" Not Found in \"[]\"");
}

}  // namespace
}  // namespace config
