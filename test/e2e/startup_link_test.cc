// Start-up and shut-down of the binary around the shared link client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <algorithm>

#include <filesystem>
#include <regex>

#include "test/support/journal_writer.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace {

using testsupport::Child;
using testsupport::RunToEnd;
using testsupport::TempDir;

// Runs the built binary as a child process on settings written to a temporary directory, and
// judges it by its exit status and standard error. Each test prepares its files first, then passes
// the directory holding config.yaml with -cp and a trust file in SSL_CERT_FILE. Runs that must
// fail at start-up go through RunToEnd with a time limit; runs that must stay up use Child, which
// is sent SIGTERM and waited for before its log is examined. No test here starts a broker.
const std::string kBinary = KELM_BOT_BINARY;

// A trust file that cannot be used ends start-up with status 2 and an error
// naming the variable and the file; a FIFO is refused at once, not waited
// on.
TEST(StartupLinkTest, UnusableTrustFileEndsStartUp) {
  TempDir dir;
  dir.Write("config.yaml", "kelm_link_client: {host: localhost, port: 1}\n");
  std::string empty = dir.Write("empty.pem", "");
  const std::string fifo = dir.path() + "/fifo.pem";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang into the time limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct {
    std::string trust_file;
    std::string want;
  } cases[] = {
      {dir.path() + "/missing.pem", "SSL_CERT_FILE: open " + dir.path() + "/missing.pem: no such file or directory\n"},
      {empty, "credentials: failed to append certificates: no certificate in " + empty + " (SSL_CERT_FILE)\n"},
      {fifo, "SSL_CERT_FILE: open " + fifo + ": not a regular file\n"},
      {dir.path(), "SSL_CERT_FILE: open " + dir.path() + ": not a regular file\n"},
  };
  for (const auto& c : cases) {
    auto r = RunToEnd({kBinary, "-cp", dir.path()}, {{"SSL_CERT_FILE", c.trust_file}}, "", std::chrono::seconds(10));
    EXPECT_EQ(r.status.code, 2);
    // The leading brace and newline pin the error to the line right after the settings dump, with
    // nothing logged in between.
    EXPECT_NE(r.err.find("}\n" + c.want), std::string::npos) << r.err;
  }
}

// A FIFO where the settings file or a TLS file should be ends start-up at
// once with status 2, naming the key (where there is one) and the path.
TEST(StartupLinkTest, FifosInPlaceOfFilesAreRefusedAtOnce) {
  TempDir dir;
  testsupport::TestAuthority authority;
  std::string trust = dir.Write("ca.pem", authority.cert_pem());
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct {
    const char* name;
    std::string config_dir;  // holds config.yaml
    std::string want;
  } cases[] = {
      {"settings file", dir.path() + "/fifo-config",
       "fail to read the configuration file: open " + dir.path() + "/fifo-config/config.yaml: not a regular file"},
      {"ca_file", dir.path() + "/ca", "kelm_link_client.tls.ca_file: open " + fifo + ": not a regular file"},
      {"cert_file", dir.path() + "/cert", "kelm_link_client.tls.cert_file: open " + fifo + ": not a regular file"},
  };
  std::filesystem::create_directories(dir.path() + "/fifo-config");
  // Here config.yaml is itself the FIFO, so this case needs a directory of its own.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo-config/config.yaml").c_str(), 0600), 0);
  dir.Write("ca/config.yaml", "kelm_link_client: {host: localhost, port: 1, tls: {ca_file: '" + fifo + "'}}\n");
  // Both keys name the same FIFO, so the expected text also fixes that cert_file is the one
  // reported.
  dir.Write("cert/config.yaml", "kelm_link_client: {host: localhost, port: 1, tls: {cert_file: '" + fifo +
                                    "', key_file: '" + fifo + "'}}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trust file is a real certificate, so it cannot be what ends start-up.
    auto r = RunToEnd({kBinary, "-cp", c.config_dir}, {{"SSL_CERT_FILE", trust}}, "", std::chrono::seconds(10));
    EXPECT_TRUE(r.status.exited && r.status.code == 2) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
}

TEST(StartupLinkTest, UnreachableBrokerDoesNotStopStartUp) {
  TempDir dir;
  testsupport::TestAuthority authority;
  std::string trust = dir.Write("ca.pem", authority.cert_pem());
  // An empty journal directory, so nothing is published; start-up names it,
  // and the empty topic, and logs nothing more.
  dir.Write("journal/.keep", "");
  dir.Write("config.yaml",
            "kelm_link_client: {host: '::1', port: 1}\n"
            "uploader: {log: {journal: {path: '" +
                dir.path() + "/journal'}}}\n");
  Child child({kBinary, "-cp", dir.path()}, {{"SSL_CERT_FILE", trust}});
  ASSERT_TRUE(child.WaitForStderr("\"downloader\": {}\n}\n", std::chrono::seconds(10)));
  // Before its handler is installed, SIGTERM would kill the process outright and the status check
  // below would fail.
  ASSERT_TRUE(child.WaitForSignalHandler(SIGTERM, std::chrono::seconds(10)));
  // Leaves time for an unwanted extra line to appear, which the line count below would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child.Signal(SIGTERM);
  auto status = child.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::string err = child.Stderr();
  // Skips the three characters of the unindented closing brace and its newlines. The wait for the
  // dump's end above ensures they are found.
  std::string after_dump = err.substr(err.find("\n}\n") + 3);
  EXPECT_NE(after_dump.find(" uploader.log.upload_topic is empty: every entry is published to the topic \"\"\n"),
            std::string::npos)
      << err;
  EXPECT_NE(after_dump.find("/journal\" holds no journal files: nothing is read until one appears there\n"),
            std::string::npos)
      << err;
  // The two messages above end in one newline each, so a count of 2 leaves no room for a third
  // line, shut-down included.
  EXPECT_EQ(std::count(after_dump.begin(), after_dump.end(), '\n'), 2) << "nothing else logged:\n" << err;
}

// A value from the environment holding a newline keeps each log line one
// line: the RPC stack's error repeats the broker's host.
TEST(StartupLinkTest, ControlCharactersInValuesDoNotSplitLogLines) {
  TempDir dir;
  testsupport::TestAuthority authority;
  std::string trust = dir.Write("ca.pem", authority.cert_pem());
  std::filesystem::create_directories(dir.path() + "/journal");
  // One entry gives the binary something to publish, and the failed publish is what logs the host.
  ASSERT_TRUE(testsupport::AppendJournal(dir.path() + "/journal/a.journal",
                                         testsupport::RealisticEntries(1, testsupport::NowUsec())));
  dir.Write("config.yaml",
            "kelm_link_client: {host: placeholder, port: 1}\nuploader: {log: {window: {max_batch: 4}, journal: "
            "{num_from_tail: 5, path: '" +
                dir.path() + "/journal'}}}\n");
  // The variable replaces the placeholder host with one holding a real newline.
  Child child({kBinary, "-cp", dir.path()}, {{"SSL_CERT_FILE", trust}, {"KELM_KELM_LINK_CLIENT.HOST", "bad\nhost"}});
  ASSERT_TRUE(child.WaitForStderr("failed to publish using kelm-link client: ", std::chrono::seconds(20)))
      << child.Stderr();
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.Wait(std::chrono::seconds(10)));
  std::string err = child.Stderr();
  std::string after_dump = err.substr(err.find("\n}\n") + 3);
  // A line split at the newline would leave a remainder without a time stamp, which fails this
  // pattern.
  std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  // Visits complete lines only: in "a\nb\n" start is 0, then 2, then 4, where no newline is left
  // and the loop ends.
  for (size_t start = 0, end; (end = after_dump.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = after_dump.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  }
  // Looks for a backslash and an n, not a newline. It also proves the host was logged, without
  // which the loop above would show nothing.
  EXPECT_NE(after_dump.find("bad\\nhost"), std::string::npos) << after_dump;
}

}  // namespace
