// Start-up and shut-down of the binary around the shared link client.
#include <gtest/gtest.h>
#include <signal.h>

#include "test/support/process.h"
#include "test/support/tls.h"

namespace {

using testsupport::Child;
using testsupport::RunToEnd;
using testsupport::TempDir;

const std::string kBinary = KELM_BOT_BINARY;

TEST(StartupLinkTest, UnusableTrustFileEndsStartUp) {
  TempDir dir;
  dir.Write("config.yaml", "kelm_link_client: {host: localhost, port: 1}\n");
  std::string empty = dir.Write("empty.pem", "");
  struct {
    std::string trust_file;
    std::string want;
  } cases[] = {
      {dir.path() + "/missing.pem", "open " + dir.path() + "/missing.pem: no such file or directory\n"},
      {empty, "credentials: failed to append certificates\n"},
  };
  for (const auto& c : cases) {
    auto r = RunToEnd({kBinary, "-cp", dir.path()}, {{"SSL_CERT_FILE", c.trust_file}});
    EXPECT_EQ(r.status.code, 2);
    EXPECT_NE(r.err.find("}\n" + c.want), std::string::npos) << r.err;
  }
}

TEST(StartupLinkTest, UnreachableBrokerDoesNotStopStartUp) {
  TempDir dir;
  testsupport::TestAuthority authority;
  std::string trust = dir.Write("ca.pem", authority.cert_pem());
  // An empty journal directory, so nothing is published (or logged).
  dir.Write("journal/.keep", "");
  dir.Write("config.yaml",
            "kelm_link_client: {host: '::1', port: 1}\n"
            "uploader: {log: {journal: {path: '" +
                dir.path() + "/journal'}}}\n");
  Child child({kBinary, "-cp", dir.path()}, {{"SSL_CERT_FILE", trust}});
  ASSERT_TRUE(child.WaitForStderr("\"downloader\": {}\n}\n", std::chrono::seconds(10)));
  ASSERT_TRUE(child.WaitForSignalHandler(SIGTERM, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child.Signal(SIGTERM);
  auto status = child.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::string err = child.Stderr();
  EXPECT_EQ(err.find("\n}\n") + 3, err.size()) << "nothing logged after the dump:\n" << err;
}

}  // namespace
