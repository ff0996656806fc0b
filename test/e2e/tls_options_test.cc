// The kelm_link_client.tls settings with the real binary: client
// certificates, a server name other than the one dialled, an own trust
// file, and the start-up errors of each file.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "test/support/journal_writer.h"
#include "test/support/service_test.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Child;
using testsupport::KeyPair;
using testsupport::TestAuthority;

// Runs the real binary against a broker inside the test process and varies only the TLS side:
// which authority signs, which names the broker's certificate carries, and which files the
// settings name. Each test that connects first starts a broker, because that fixes port_, then
// writes config.yaml from port_, appends one journal entry and starts the service. An entry
// received by the broker shows that the handshake succeeded; a refusal is read from the service's
// standard error. The last test needs no broker, since each of its runs has to end during
// start-up.
class TlsOptionsTest : public testsupport::ServiceTest {
 protected:
  // The settings file for the broker on 127.0.0.1 with tls as the body of
  // the tls section (empty: no section).
  void WriteConfig(const std::string& tls) {
    // Reads port_ now, so the broker has to be up before this call. The body lands inside a YAML
    // flow map: its settings are separated by commas, and callers put paths in single quotes.
    dir_.Write("config.yaml", "kelm_link_client:\n  host: 127.0.0.1\n  port: " + std::to_string(port_) + "\n" +
                                  (tls.empty() ? "" : "  tls: {" + tls + "}\n") +
                                  "uploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ +
                                  "'}, window: {max_batch: 8}}}\n");
  }

  std::unique_ptr<Child> Start(const std::string& trust_file) {
    auto bot = std::make_unique<Child>(std::vector<std::string>{KELM_BOT_BINARY, "-cp", dir_.path()},
                                       std::map<std::string, std::string>{{"SSL_CERT_FILE", trust_file}});
    // Until the handler is installed, SIGTERM would kill the process by default action, and a
    // clean stop could not be told from a crash. EXPECT is used because gtest's ASSERT macros need
    // a function returning void.
    EXPECT_TRUE(bot->WaitForSignalHandler(SIGTERM, seconds(10))) << bot->Stderr();
    return bot;
  }

  void AppendOne() {
    // One entry is enough: without something to publish, neither a delivery nor a publish error
    // could be observed.
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal",
                                           testsupport::RealisticEntries(1, testsupport::NowUsec())));
  }

  // Starts the broker with a certificate for names from authority_.
  void StartBrokerFor(std::vector<std::string> names, devbroker::BrokerOptions options = {}) {
    KeyPair leaf = authority_.Issue({.names = std::move(names)});
    // Port 0 lets the system choose a free port; the real number is known only after the start and
    // is copied to port_ for WriteConfig.
    auto broker = devbroker::Broker::Start("127.0.0.1:0", leaf.cert_pem, leaf.key_pem, options);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    port_ = broker_->port();
  }
};

TEST_F(TlsOptionsTest, ClientCertificateAcceptedWithOwnTrustFile) {
  StartBroker({.client_ca_pem = authority_.cert_pem()});
  KeyPair client = authority_.Issue({.names = {"DNS:kelm-bot.test"}, .usage = "clientAuth"});
  std::string cert = dir_.Write("client.pem", client.cert_pem);
  std::string key = dir_.Write("client.key", client.key_pem);
  // SSL_CERT_FILE names a foreign authority: ca_file must win over it.
  TestAuthority foreign;
  // This authority did not sign the broker's certificate, so if the variable were used instead of
  // ca_file, the handshake would fail and the count would stay at 0.
  std::string foreign_trust = dir_.Write("foreign.pem", foreign.cert_pem());
  WriteConfig("ca_file: '" + trust_file_ + "', cert_file: '" + cert + "', key_file: '" + key + "'");
  AppendOne();
  auto bot = Start(foreign_trust);
  ASSERT_TRUE(broker_->WaitForCount(1, seconds(10))) << bot->Stderr();
  ExpectCleanStop(*bot);
}

TEST_F(TlsOptionsTest, BrokerRequiringACertificateRefusesOneWithout) {
  StartBroker({.client_ca_pem = authority_.cert_pem()});
  WriteConfig("");
  AppendOne();
  auto bot = Start(trust_file_);
  // The log names the missing certificate, not only the closed socket.
  ASSERT_TRUE(
      bot->WaitForStderr("Socket closed (no client certificate was presented, and a broker that requires one "
                         "closes the connection so: kelm_link_client.tls.cert_file and key_file)\n",
                         seconds(10)))
      << bot->Stderr();
  // Leaves time for a late exit or a stray delivery to show before the two checks below.
  std::this_thread::sleep_for(milliseconds(500));
  // Wait gives an empty result while the process still runs, so false means that the refusal did
  // not end the service.
  EXPECT_FALSE(bot->Wait(milliseconds(1))) << "the service ended";
  EXPECT_TRUE(broker_->Received().empty());
  ExpectCleanStop(*bot);
}

TEST_F(TlsOptionsTest, ServerNameReachesABrokerNamedOtherwise) {
  StartBrokerFor({"DNS:broker.test"});
  WriteConfig("server_name: broker.test");
  AppendOne();
  auto bot = Start(trust_file_);
  ASSERT_TRUE(broker_->WaitForCount(1, seconds(10))) << bot->Stderr();
  ExpectCleanStop(*bot);

  // Without it, the certificate does not fit the address dialled.
  WriteConfig("");
  // Broker, trust file and journal entry are the same as before; only server_name is gone. The
  // broker already holds the first run's message, so the failure is looked for in the log and not
  // in the count.
  auto unnamed = Start(trust_file_);
  ASSERT_TRUE(
      unnamed->WaitForStderr("failed to publish using kelm-link client: rpc error: code = Unavailable", seconds(10)))
      << unnamed->Stderr();
  ExpectCleanStop(*unnamed);
}

TEST_F(TlsOptionsTest, FileProblemsEndStartUpNamingKeyAndFile) {
  KeyPair client = authority_.Issue({.usage = "clientAuth"});
  KeyPair other = authority_.Issue({.usage = "clientAuth"});
  std::string cert = dir_.Write("client.pem", client.cert_pem);
  std::string key = dir_.Write("client.key", client.key_pem);
  // A valid key, but of another pair: together with client.pem it reaches the check that key and
  // certificate belong together.
  std::string other_key = dir_.Write("other.key", other.key_pem);
  std::string text = dir_.Write("notes.txt", "no PEM here\n");
  std::string missing = dir_.path() + "/missing.pem";
  // The same key under a passphrase, in PKCS #8 and in the traditional form.
  std::string encrypted = dir_.path() + "/encrypted.key", traditional = dir_.path() + "/traditional.key";
  // The two encrypted forms differ in their PEM text: PKCS #8 has a block label of its own, while
  // the traditional form keeps the plain key's label and marks encryption in a header. Each
  // therefore needs its own case.
  ASSERT_EQ(testsupport::RunToEnd(
                {"/usr/bin/openssl", "pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", encrypted})
                .status.code,
            0);
  ASSERT_EQ(testsupport::RunToEnd({"/usr/bin/openssl", "pkey", "-in", key, "-traditional", "-aes256", "-passout",
                                   "pass:secret", "-out", traditional})
                .status.code,
            0);
  // Each case pairs the body of the tls section with the error expected for it. The last two set
  // one half of the pair alone, and the error names the absent setting first, then the one that
  // was given.
  struct {
    std::string tls;
    std::string error;
  } cases[] = {
      {"ca_file: '" + missing + "'", "kelm_link_client.tls.ca_file: open " + missing + ": no such file or directory"},
      {"ca_file: '" + text + "'", "kelm_link_client.tls.ca_file: no certificate in " + text},
      {"cert_file: '" + text + "', key_file: '" + key + "'",
       "kelm_link_client.tls.cert_file: no certificate in " + text},
      {"cert_file: '" + missing + "', key_file: '" + key + "'",
       "kelm_link_client.tls.cert_file: open " + missing + ": no such file or directory"},
      {"cert_file: '" + cert + "', key_file: '" + missing + "'",
       "kelm_link_client.tls.key_file: open " + missing + ": no such file or directory"},
      {"cert_file: '" + cert + "', key_file: '" + text + "'",
       "kelm_link_client.tls.key_file: no private key in " + text},
      {"cert_file: '" + cert + "', key_file: '" + encrypted + "'",
       "kelm_link_client.tls.key_file: encrypted private keys are not supported: " + encrypted},
      {"cert_file: '" + cert + "', key_file: '" + traditional + "'",
       "kelm_link_client.tls.key_file: encrypted private keys are not supported: " + traditional},
      {"cert_file: '" + cert + "', key_file: '" + other_key + "'",
       "kelm_link_client.tls.key_file: the key in " + other_key + " does not match the certificate in " + cert},
      {"cert_file: '" + cert + "'",
       "kelm_link_client.tls.key_file: required with kelm_link_client.tls.cert_file " + cert},
      {"key_file: '" + key + "'", "kelm_link_client.tls.cert_file: required with kelm_link_client.tls.key_file " + key},
  };
  // No broker runs here; the settings just need some port number, as each run is expected to end
  // over its files.
  port_ = 1;
  for (const auto& c : cases) {
    WriteConfig(c.tls);
    auto r = testsupport::RunToEnd({KELM_BOT_BINARY, "-cp", dir_.path()}, {{"SSL_CERT_FILE", trust_file_}});
    EXPECT_TRUE(r.status.exited) << c.tls;
    EXPECT_EQ(r.status.code, 2) << c.tls;
    // The closing brace of the settings dump comes directly before the error, and a line break
    // directly after it, so the message has to match as a whole line with nothing added.
    EXPECT_NE(r.err.find("}\n" + c.error + "\n"), std::string::npos) << c.tls << "\n" << r.err;
    // OpenSSL's default callback prompts for a pass phrase when it loads an encrypted key; an
    // unattended service would wait there, so the refusal has to come without that prompt.
    EXPECT_EQ(r.err.find("pass phrase"), std::string::npos) << c.tls << "\n" << r.err;
  }
}

}  // namespace
