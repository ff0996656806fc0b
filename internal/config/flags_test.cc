/*
 * Runs ParseFlags over a table of argument lists and compares the outcome kind, the error text
 * and, for accepted lines, the resulting settings. Each row reaches the parameterised test body as
 * one Case and becomes a test of its own. A separate test pins the usage text.
 */
#include "internal/config/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace config {
namespace {

// The span made from args is valid only during this call, which is enough because the result holds
// its own strings.
FlagParse Parse(std::vector<const char*> args) { return ParseFlags(args); }

// Rows fill this by position, with version before check_broker: a row ending in true, false, true
// expects check and check_broker but not version. The defaults repeat those of CommandLine, so a
// row that omits a field checks that the flag kept its default.
struct Case {
  const char* name;
  std::vector<const char*> args;
  FlagParse::Kind kind;
  std::string error;
  std::string cp = "/etc/kelm-bot";
  std::string cn = "config";
  bool check = false;
  bool version = false;
  bool check_broker = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FlagsTest : public ::testing::TestWithParam<Case> {};

TEST_P(FlagsTest, Parses) {
  const Case& c = GetParam();
  FlagParse got = Parse(c.args);
  EXPECT_EQ(got.kind, c.kind);
  EXPECT_EQ(got.error, c.error);
  // For help and errors only the kind and the message count; the values are left unchecked.
  if (c.kind == FlagParse::Kind::kOk) {
    EXPECT_EQ(got.values.ConfigPath, c.cp);
    EXPECT_EQ(got.values.ConfigName, c.cn);
    EXPECT_EQ(got.values.Check, c.check);
    EXPECT_EQ(got.values.Version, c.version);
    EXPECT_EQ(got.values.CheckBroker, c.check_broker);
  }
}

using K = FlagParse::Kind;
// gtest builds test names from the row names, so these must be unique and hold only letters,
// digits or underscores. A text flag takes the next argument whatever it looks like: "-cp", "-cn"
// gives the path "-cn".
INSTANTIATE_TEST_SUITE_P(
    Table, FlagsTest,
    ::testing::Values(
        Case{"None", {}, K::kOk, ""}, Case{"SeparateValue", {"-cp", "/x", "-cn", "y"}, K::kOk, "", "/x", "y"},
        Case{"EqualsValue", {"-cp=/x", "--cn=y"}, K::kOk, "", "/x", "y"},
        Case{"ValueBeginningWithHyphen", {"-cp", "-cn"}, K::kOk, "", "-cn"},
        Case{"EmptyValue", {"-cp="}, K::kOk, "", ""},
        Case{"LastWins", {"-cn", "a", "-cn", "b"}, K::kOk, "", "/etc/kelm-bot", "b"},
        Case{"StopsAtNonFlag", {"-cn", "a", "extra", "-bogus"}, K::kOk, "", "/etc/kelm-bot", "a"},
        Case{"StopsAtLoneHyphen", {"-", "-bogus"}, K::kOk, ""},
        Case{"StopsAfterDoubleHyphen", {"--", "-bogus"}, K::kOk, ""}, Case{"Help", {"-h"}, K::kHelp, ""},
        Case{"LongHelp", {"--help"}, K::kHelp, ""}, Case{"HelpAfterFlag", {"-cn", "x", "-help=1"}, K::kHelp, ""},
        Case{"Undefined", {"-x"}, K::kError, "flag provided but not defined: -x"},
        Case{"UndefinedDoubleHyphen", {"--verbose=1"}, K::kError, "flag provided but not defined: -verbose"},
        Case{"NeedsArgument", {"-cp"}, K::kError, "flag needs an argument: -cp"},
        Case{"ThreeHyphens", {"---cp"}, K::kError, "bad flag syntax: ---cp"},
        Case{"HyphenEquals", {"-=x"}, K::kError, "bad flag syntax: -=x"},
        Case{"CheckTakesNoNextArgument", {"-check", "-cn", "x"}, K::kOk, "", "/etc/kelm-bot", "x", true},
        Case{"BooleanAfterEquals", {"--check=false", "-version=1"}, K::kOk, "", "/etc/kelm-bot", "config", false, true},
        Case{"CheckBroker", {"-check", "-check-broker"}, K::kOk, "", "/etc/kelm-bot", "config", true, false, true},
        Case{"BadBoolean", {"-check=yes"}, K::kError, "invalid boolean value \"yes\" for -check: parse error"}),
    [](const auto& info) { return info.param.name; });

// Tabs, quotes and defaults are all compared, so a reworded flag description must be changed here
// too.
TEST(UsageTextTest, IsExact) {
  EXPECT_EQ(UsageText("./kelm-bot"),
            "Usage of ./kelm-bot:\n"
            "  -check\n"
            "    \tcheck the settings and every file they name, print what was found, and exit: 0 when all is "
            "well, 2 otherwise\n"
            "  -check-broker\n"
            "    \twith -check, also connect to the broker (the TLS handshake; nothing is published)\n"
            "  -cn string\n"
            "    \tconfig file name, e.g. \"config\", excluding the suffix (default \"config\")\n"
            "  -cp string\n"
            "    \tconfig file path, e.g. \"/etc\" (default \"/etc/kelm-bot\")\n"
            "  -version\n"
            "    \tprint the name, version and build, and exit\n");
}

}  // namespace
}  // namespace config
