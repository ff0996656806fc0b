// The binary's command line, configuration errors, settings dump and
// signal handling, observed from outside as an operator would.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "test/support/process.h"

namespace {

using testsupport::Child;
using testsupport::RunToEnd;
using testsupport::TempDir;

// The path is a macro that the build has to supply. Usage() repeats the same string, because the
// help text names the program by the path it was started with.
const std::string kBinary = KELM_BOT_BINARY;

// The whole help text, compared byte for byte, so a new flag or a reworded description must be
// changed here too. Adjacent literals join without a break: "when all is " and "well, 2 otherwise"
// are one line of output.
std::string Usage() {
  return "Usage of " + kBinary +
         ":\n"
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
         "    \tprint the name, version and build, and exit\n";
}

// Help that was asked for ends with 0 and a malformed command line with 2. In both cases the text
// goes to stderr and stdout stays empty, so a script that captures stdout gets no usage text.
TEST(CommandLineTest, HelpAndErrors) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, Usage()},
      {{"--help"}, 0, Usage()},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"-cp"}, 2, "flag needs an argument: -cp\n" + Usage()},
      {{"---cn"}, 2, "bad flag syntax: ---cn\n" + Usage()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunToEnd(argv);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The directory is empty, so reading the settings would end with status 2, as in
// MissingFileEndsAbnormally. Status 0 with an empty stderr shows that the flag is answered before
// that step. regex_match must cover the whole output, so an extra line on stdout fails too.
TEST(CommandLineTest, VersionNamesTheBuildAndLooksForNoFile) {
  TempDir dir;
  auto r = RunToEnd({kBinary, "-cp", dir.path(), "-version"});
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("kelm-bot [0-9]+\\.[0-9]+\\.[0-9]+ \\(build [^,]+, [^)]+\\)\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(ConfigurationTest, UnknownKeysAreNamedInOneLineAndIgnored) {
  TempDir dir;
  dir.Write("config.yaml", "pprof:\n  enabled: true\nkelm_link_client:\n  compresion: gzip\n");
  Child bot({kBinary, "-cp", dir.path()});
  ASSERT_TRUE(bot.WaitForStderr("settings not known", std::chrono::seconds(10))) << bot.Stderr();
  std::string err = bot.Stderr();
  // Both keys have to stand in one message that ends in a newline. Each is paired with the known
  // key closest in spelling, for example "compresion" with "compression".
  EXPECT_NE(err.find("settings not known, ignored: pprof.enabled (nearest known: pprof.enable), "
                     "kelm_link_client.compresion (nearest known: kelm_link_client.compression)\n"),
            std::string::npos)
      << err;
  // The dump comes first and shows both at their zero values.
  EXPECT_LT(err.find("\"enable\": false"), err.find("settings not known"));
}

TEST(ConfigurationTest, MissingFileEndsAbnormally) {
  TempDir dir;
  auto r = RunToEnd({kBinary, "-cp", dir.path()});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_TRUE(r.err.starts_with("fail to read the configuration file: Config File \"config\" Not Found in \"[" +
                                dir.path() + "]\"\n"))
      << r.err;
  EXPECT_NE(r.err.find("backtrace"), std::string::npos);
}

// The third argument is the working directory against which -cp is resolved. No "sub" directory is
// created, so "./sub/../etc" has to be shortened as text, giving "/etc" below the working
// directory. The match starts at "Not Found", so the empty name given with -cn is not checked.
TEST(ConfigurationTest, RelativePathIsShownResolved) {
  TempDir dir;
  auto r = RunToEnd({kBinary, "-cp", "./sub/../etc", "-cn", ""}, {}, dir.path());
  EXPECT_EQ(r.status.code, 2);
  EXPECT_NE(r.err.find("Not Found in \"[" + dir.path() + "/etc]\""), std::string::npos) << r.err;
}

// The file has port before enable, while the expected message has enable first, which proves the
// sorting. Decoding goes on after the first error, so both are counted. The word yes is refused as
// a bool.
TEST(ConfigurationTest, DecodeErrorsAreCountedAndSorted) {
  TempDir dir;
  dir.Write("config.yaml", "pprof:\n  port: abc\n  enable: yes\n");
  auto r = RunToEnd({kBinary, "-cp", dir.path()});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_TRUE(
      r.err.starts_with("fail to unmarshal the configuration file: 2 error(s) decoding:\n\n"
                        "* cannot parse 'pprof.enable' as bool: invalid syntax in \"yes\"\n"
                        "* cannot parse 'pprof.port' as int: invalid syntax in \"abc\"\n"))
      << r.err;
}

// The file is named "config" with no suffix. A parse error instead of "Not Found" shows that the
// bare name is picked up as well. A list is valid YAML but cannot hold settings at the top level.
TEST(ConfigurationTest, UnreadableYamlEndsAbnormally) {
  TempDir dir;
  dir.Write("config", "- a list\n");
  auto r = RunToEnd({kBinary, "-cp", dir.path()});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_TRUE(r.err.starts_with("fail to read the configuration file: While parsing config: ")) << r.err;
}

// With few descriptors left, registering the stop signals fails (the
// self-pipe cannot be made) before anything else that start-up opens late:
// start-up must then end clearly instead of running on with signals that
// would kill it.
TEST(LifecycleTest, SignalRegistrationFailureEndsStartUp) {
#ifdef KELM_SANITIZED
  // The sanitizer runtimes need descriptors of their own (UBSan's type
  // checks make a pipe to probe memory) and fail first.
  GTEST_SKIP() << "descriptor exhaustion is not observable under sanitizers";
#endif
  TempDir dir;
  // The journal path does not exist, so a run that gets past the signal registration still ends by
  // itself and RunToEnd returns.
  dir.Write("config.yaml", "uploader: {log: {journal: {path: '" + dir.path() + "/missing'}}}\n");
  const std::string want = "failed to register the stop signals: pipe: too many open files\n";
  bool seen = false;
  // Which limit leaves too few descriptors for just this step depends on how many are already open
  // by then, so limits are tried upwards until one shows the message.
  for (int limit = 6; limit <= 48 && !seen; ++limit) {
    // The words after the script become $0 and $1, which spares quoting the paths. exec puts the
    // service in the shell's place, so the limit applies to it and the status is its own.
    auto r = RunToEnd(
        {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" -cp \"$1\"", kBinary, dir.path()});
    if (r.err.find(want) == std::string::npos) continue;
    seen = true;
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2);
  }
  // Without this check the test would pass even if no limit had produced the message.
  EXPECT_TRUE(seen) << "no descriptor limit made the signal registration fail";
}

TEST(LifecycleTest, DumpsSettingsThenStopsOnSignalWithStatusZero) {
  TempDir dir;
  // An empty journal directory, so nothing is published; start-up names it
  // in one line after the dump.
  dir.Write("journal/.keep", "");
  dir.Write("bot.yml",
            "pprof: {enable: false, port: 6060}\n"
            "uploader: {log: {upload_topic: logs, journal: {path: '" +
                dir.path() + "/journal', matches: {PRIORITY: 3}}}}\n");
  for (int signo : {SIGTERM, SIGINT}) {
    // The environment variable carries the key path after its prefix and has to win over the file:
    // 6060 is written there and 7070 is expected in the dump.
    Child child({kBinary, "-cp", dir.path(), "-cn", "bot"}, {{"KELM_PPROF.PORT", "7070"}});
    ASSERT_TRUE(child.WaitForStderr("\"downloader\": {}\n}\n", std::chrono::seconds(10))) << child.Stderr();
    // This has to be awaited before stderr is copied: the copy is compared with the final stderr
    // below, and a start-up line arriving later would look like shut-down output.
    ASSERT_TRUE(child.WaitForStderr("/journal\" holds no journal files: nothing is read until one appears there\n",
                                    std::chrono::seconds(10)))
        << child.Stderr();
    std::string err = child.Stderr();
    std::regex first_line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \{\n    "pprof": \{\n)");
    EXPECT_TRUE(std::regex_search(err, first_line)) << err;
    EXPECT_NE(err.find("        \"port\": 7070\n"), std::string::npos);
    // PRIORITY is written as the number 3 in the YAML and must come out as the string "3".
    EXPECT_NE(err.find("                \"matches\": {\n                    \"PRIORITY\": \"3\"\n"), std::string::npos);
    // A signal sent before the handler is in place would kill the process by default action, and
    // the check of exited would fail.
    ASSERT_TRUE(child.WaitForSignalHandler(signo, std::chrono::seconds(10)));
    // Two signals in quick succession: the shut-down runs once.
    child.Signal(signo);
    child.Signal(signo);
    auto status = child.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(child.Stderr(), err) << "the shut-down writes no log line";
  }
}

}  // namespace
