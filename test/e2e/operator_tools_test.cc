// What an operator reaches for besides the running service: -check on a
// settings file, and the development broker's own help.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "test/support/journal_writer.h"
#include "test/support/service_test.h"

namespace {

using std::chrono::seconds;
using testsupport::KeyPair;
using testsupport::RunToEnd;

// Tests of -check, which reads the settings, reports line by line on what they lead to and ends. A
// test puts a config.yaml in dir_, runs the binary to its end and compares exit code and text: 0
// is expected when there are at most warnings, 2 when there is a problem. No service keeps running
// between runs, so one test may check several files in turn.
class CheckTest : public testsupport::ServiceTest {
 protected:
  // -check on config.yaml with body as the file; SSL_CERT_FILE trusts the
  // test authority.
  testsupport::RunResult Check(const std::string& body) {
    // The name stays the same from call to call, so a test that calls this in a loop must finish
    // one run before it writes the next body.
    dir_.Write("config.yaml", body);
    return RunToEnd({KELM_BOT_BINARY, "-cp", dir_.path(), "-check"}, {{"SSL_CERT_FILE", trust_file_}});
  }

  // A YAML fragment, indented by four spaces to sit directly under "uploader:" and "  log:". It
  // ends its own line, so another key of the log section, such as delivery, can be appended with
  // the same indent.
  std::string Journal() { return "    journal: {path: '" + journal_dir_ + "'}\n"; }

  // Puts one entry of the present moment in the journal directory. Tests that count warnings or
  // expect a clean journal line need it, because an empty directory adds two warnings of its own.
  // A failed assertion here leaves this helper only; the calling test goes on.
  void AppendOne() {
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal",
                                           testsupport::RealisticEntries(1, testsupport::NowUsec())));
  }
};

// Every section is filled in, so not even a warning is due. Port 1 needs no listener: without
// -check-broker the report only covers the TLS files.
TEST_F(CheckTest, AWorkingFileIsReportedAndPasses) {
  AppendOne();
  KeyPair client = authority_.Issue({.names = {"DNS:kelm-bot.test"}, .usage = "clientAuth"});
  std::string cert = dir_.Write("client.pem", client.cert_pem);
  std::string key = dir_.Write("client.key", client.key_pem);
  // Has to exist before the run, or the state file line turns into the warning of
  // AStateDirectoryTheUnitWillMakeIsAWarning. The cursor file itself is left out, hence "no resume
  // point saved yet".
  std::filesystem::create_directories(dir_.path() + "/state");
  auto r = Check("kelm_link_client:\n  host: 127.0.0.1\n  port: 1\n  tls: {ca_file: " + trust_file_ +
                 ", cert_file: " + cert + ", key_file: " + key +
                 "}\n"
                 "uploader:\n  log:\n    upload_topic: logs\n" +
                 Journal() + "    delivery: {state_file: " + dir_.path() +
                 "/state/cursor}\n"
                 "metrics: {enable: true, host: 127.0.0.1, port: 9464}\n");
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok: settings " + dir_.path() + "/config.yaml: read and decoded\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok: broker 127.0.0.1:1, trusting " + trust_file_ + ", presenting " + cert + " with " + key +
                       " (read and parsed; the broker is not contacted)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ok: state file " + dir_.path() +
                       "/state/cursor: its directory may be written; no resume point saved yet\n"),
            std::string::npos)
      << r.out;
  // The expected text stops where the time of the entry begins, since that differs from run to
  // run.
  EXPECT_NE(r.out.find("ok: journal directory " + journal_dir_ + ": opened; its newest entry is of "),
            std::string::npos)
      << r.out;
  // Pins the summary as the last line and, through its two zeros, fails the test on any finding
  // the searches above do not look for.
  EXPECT_TRUE(r.out.ends_with("0 problem(s), 0 warning(s)\n")) << r.out;
  // Nothing was made in the state directory: the check takes no lock.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() + "/state"));
}

// Each case breaks one thing in settings that otherwise hold no problem, so exit code 2 can be put
// down to the line searched for.
TEST_F(CheckTest, EachProblemIsNamedAndFails) {
  AppendOne();
  // The flow mapping closes on its own line, so a block-style uploader section can follow it.
  // MissingCaFile writes this section out itself, as a second kelm_link_client key would be a
  // duplicate.
  const std::string base = "kelm_link_client: {host: 127.0.0.1, port: 1}\n";
  // The expected line may be only the start of the real one: JournalDirectoryMissing and
  // SettingsUnreadable end at the colon after which the cause is given. In UnknownKey the misspelt
  // key stands beside journal while the suggestion lies inside it, so the nearest name is looked
  // for across levels.
  struct {
    const char* name;
    std::string body;
    std::string line;
  } cases[] = {
      {"UnknownKey", base + "uploader:\n  log:\n    upload_topic: logs\n" + Journal() + "    mathces: {PRIORITY: 3}\n",
       "problem: setting uploader.log.mathces is not known and would be ignored (nearest known: "
       "uploader.log.journal.matches)\n"},
      {"MissingCaFile",
       "kelm_link_client: {host: 127.0.0.1, port: 1, tls: {ca_file: /nonexistent/ca.pem}}\n"
       "uploader:\n  log:\n    upload_topic: logs\n" +
           Journal(),
       "problem: kelm_link_client.tls.ca_file: open /nonexistent/ca.pem: no such file or directory\n"},
      {"StateDirectoryMissing",
       base + "uploader:\n  log:\n    upload_topic: logs\n" + Journal() +
           "    delivery: {state_file: /nonexistent/deeper/cursor}\n",
       "problem: state file /nonexistent/deeper/cursor: directory /nonexistent/deeper: no such file or directory\n"},
      {"JournalDirectoryMissing",
       base + "uploader:\n  log:\n    upload_topic: logs\n    journal: {path: /nonexistent/journal}\n",
       "problem: journal directory /nonexistent/journal: "},
      {"SettingsUnreadable", "pprof: [1\n", "problem: fail to read the configuration file: While parsing config: "},
  };
  for (const auto& c : cases) {
    auto r = Check(c.body);
    EXPECT_EQ(r.status.code, 2) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << "\n" << r.out;
    // A report, not an abnormal end.
    EXPECT_EQ(r.err.find("backtrace"), std::string::npos) << c.name;
  }
}

// Only the last directory is missing here and its parent exists. In StateDirectoryMissing the
// parent, /nonexistent, is missing too, and that is a problem with exit code 2.
TEST_F(CheckTest, AStateDirectoryTheUnitWillMakeIsAWarning) {
  AppendOne();
  auto r = Check("kelm_link_client: {host: 127.0.0.1, port: 1}\nuploader:\n  log:\n    upload_topic: logs\n" +
                 Journal() + "    delivery: {state_file: " + dir_.path() + "/state/cursor}\n");
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("warning: state file " + dir_.path() + "/state/cursor: directory " + dir_.path() +
                       "/state does not exist yet; the service cannot start until it does"),
            std::string::npos)
      << r.out;
}

// Asked, the check connects (TLS included) without publishing anything.
TEST_F(CheckTest, CheckBrokerConnectsWithoutPublishing) {
  AppendOne();
  // Given a client authority, the broker demands a client certificate. It must be started before
  // settings() is called, which puts port_ in the file.
  StartBroker({.client_ca_pem = authority_.cert_pem()});
  KeyPair client = authority_.Issue({.names = {"DNS:kelm-bot.test"}, .usage = "clientAuth"});
  std::string cert = dir_.Write("client.pem", client.cert_pem);
  std::string key = dir_.Write("client.key", client.key_pem);
  // The argument is spliced in behind the port, inside the braces, so it is either empty or starts
  // with a comma.
  auto settings = [&](const std::string& tls) {
    return "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) + tls +
           "}\nuploader:\n  log:\n    upload_topic: logs\n" + Journal();
  };
  dir_.Write("config.yaml", settings(", tls: {cert_file: " + cert + ", key_file: " + key + "}"));
  // Check() does not pass -check-broker, so the command is spelled out. The settings name no
  // ca_file; SSL_CERT_FILE supplies the authority for the broker's certificate.
  auto r = RunToEnd({KELM_BOT_BINARY, "-cp", dir_.path(), "-check", "-check-broker"}, {{"SSL_CERT_FILE", trust_file_}});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok: broker 127.0.0.1:" + std::to_string(port_) +
                       ": connected, TLS handshake done (nothing published)\n"),
            std::string::npos)
      << r.out;
  // The journal holds an entry that a running service would ship, so an empty list shows that
  // connecting did not start the upload.
  EXPECT_TRUE(broker_->Received().empty());

  // Without the certificate the broker requires, the handshake fails.
  dir_.Write("config.yaml", settings(""));
  // Expect this run to last about ten seconds: the refusal is reported only when the wait for a
  // connection is over.
  r = RunToEnd({KELM_BOT_BINARY, "-cp", dir_.path(), "-check", "-check-broker"}, {{"SSL_CERT_FILE", trust_file_}});
  EXPECT_EQ(r.status.code, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("problem: broker 127.0.0.1:" + std::to_string(port_) +
                       ": no connection within 10 s (the channel is TRANSIENT_FAILURE); no client certificate is "
                       "presented, which a broker that requires one refuses\n"),
            std::string::npos)
      << r.out;
}

// AppendOne() is left out on purpose. The empty directory accounts for two warnings, the missing
// delivery section, the missing topic and the future start for the other three. A positive since
// counts forward from now, and 1h is shown as 3600s.
TEST_F(CheckTest, SettingsThatShipNothingAreWarnedOfAndPass) {
  auto r = Check(
      "kelm_link_client: {host: 127.0.0.1, port: 1}\n"
      "uploader:\n  log:\n    journal: {path: '" +
      journal_dir_ + "', since: 1h}\n");
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  // The lines are searched for one by one, so their order is free; the count in the summary below
  // rules out a sixth.
  for (const std::string& line : std::vector<std::string>{
           "warning: no uploader.log.delivery section: entries are dropped while the broker is slow or away\n",
           "warning: journal directory " + journal_dir_ + ": opened; it holds no entry the matches let through (yet)\n",
           std::string("warning: uploader.log.upload_topic is empty: every entry is published to the topic \"\"\n"),
           std::string("warning: uploader.log.journal.since is 3600s, a start in the future: entries written before "
                       "then are not read\n"),
           "warning: uploader.log.journal.path \"" + journal_dir_ +
               "\" holds no journal files: nothing is read until one appears there\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_TRUE(r.out.ends_with("0 problem(s), 5 warning(s)\n")) << r.out;
}

// Runs the service itself against a live broker, unlike CheckTest. The message given to
// AppendOne() tells the entries apart in what the broker receives.
class ReloadTest : public testsupport::ServiceTest {
 protected:
  void AppendOne(const std::string& message) {
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal",
                                           testsupport::RealisticEntries(1, testsupport::NowUsec(), message)));
  }
};

// A client certificate renewed in place is taken at SIGHUP, without a
// restart; files that do not do leave the connection with what it had.
TEST_F(ReloadTest, SighupReadsTheTlsFilesAgainAndNeverEndsTheService) {
  StartBroker({.client_ca_pem = authority_.cert_pem()});
  // A second authority issues a certificate with the same name and usage, so the issuer is all the
  // broker can refuse it for.
  testsupport::TestAuthority foreign;
  KeyPair refused = foreign.Issue({.names = {"DNS:kelm-bot.test"}, .usage = "clientAuth"});
  KeyPair accepted = authority_.Issue({.names = {"DNS:kelm-bot.test"}, .usage = "clientAuth"});
  // The renewal later overwrites these two paths while config.yaml stays as it is, so a change of
  // certificate can only come from reading the files again.
  std::string cert = dir_.Write("client.pem", refused.cert_pem);
  std::string key = dir_.Write("client.key", refused.key_pem);
  dir_.Write("config.yaml", "kelm_link_client:\n  host: 127.0.0.1\n  port: " + std::to_string(port_) +
                                "\n  tls: {ca_file: " + trust_file_ + ", cert_file: " + cert + ", key_file: " + key +
                                "}\nuploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ +
                                "'}, window: {max_batch: 8}}}\n");
  testsupport::Child bot({KELM_BOT_BINARY, "-cp", dir_.path()});
  // SIGHUP ends a process that has no handler for it, so the test may not send it earlier.
  ASSERT_TRUE(bot.WaitForSignalHandler(SIGHUP, seconds(10))) << bot.Stderr();
  AppendOne("before the renewal");
  // Proves that the first pair is in use and refused before it is replaced. The settings have no
  // delivery section, so this entry is dropped, not kept for later.
  ASSERT_TRUE(bot.WaitForStderr("failed to publish using kelm-link client", seconds(20))) << bot.Stderr();

  // Both files are replaced before the signal; a reload between the two writes would find a
  // certificate and a key that do not belong together.
  dir_.Write("client.pem", accepted.cert_pem);
  dir_.Write("client.key", accepted.key_pem);
  bot.Signal(SIGHUP);
  ASSERT_TRUE(bot.WaitForStderr("reload: TLS files read again; new connections to the broker use them\n", seconds(10)))
      << bot.Stderr();
  // Appended only after the reload is logged, or it could meet the refused certificate and be
  // dropped like the first.
  AppendOne("after the renewal");
  ASSERT_TRUE(broker_->WaitForCount(1, seconds(20))) << bot.StderrEnd(3000);
  // The first message to arrive is the second entry, which confirms that the earlier one was not
  // sent again.
  EXPECT_NE(broker_->Received()[0].payload().find("after the renewal"), std::string::npos);

  // The certificate stays good and only the key is spoilt, so the log line must name key_file. The
  // third entry then shows that publishing goes on.
  dir_.Write("client.key", "not a key");
  bot.Signal(SIGHUP);
  ASSERT_TRUE(
      bot.WaitForStderr("reload: the TLS files were not taken, the broker connection keeps the ones it had: "
                        "kelm_link_client.tls.key_file: ",
                        seconds(10)))
      << bot.Stderr();
  AppendOne("after a failed reload");
  ASSERT_TRUE(broker_->WaitForCount(2, seconds(20))) << bot.StderrEnd(3000);
  ExpectCleanStop(bot);
}

TEST(DevelopmentBrokerTest, HelpDocumentsTheRecordFormat) {
  auto r = RunToEnd({KELM_DEVBROKER_BINARY, "--help"});
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_NE(r.out.find("--record FILE"), std::string::npos) << r.out;
  // The help must print the backslash and the n as two characters, not as a line break.
  EXPECT_NE(r.out.find("\"<topic bytes> <payload bytes>\\n\" TOPIC PAYLOAD \"\\n\""), std::string::npos) << r.out;
}

}  // namespace
