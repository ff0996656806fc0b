// Faults injected around the real binary: a broker that comes and goes,
// journal files rotated, deleted, truncated or damaged under the reader,
// stop signals at random moments, and settings files that are huge,
// nested deeply, binary or very wide.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "kelm-link/devbroker/broker.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"
#include "test/support/service_test.h"
#include "test/support/tls.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Child;

const std::string kBinary = KELM_BOT_BINARY;

class FaultTest : public testsupport::ServiceTest {
 protected:
  void Append(const std::string& file, size_t count, const std::string& prefix) {
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/" + file,
                                           testsupport::RealisticEntries(count, testsupport::NowUsec(), prefix)));
  }

  void SurvivesDamage(const std::function<void(const std::string&)>& damage);

  // Whether a message whose payload contains text arrives within timeout.
  bool Arrives(const std::string& text, milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& m : broker_->Received()) {
        if (m.payload().find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
};

TEST_F(FaultTest, BrokerKilledAndRestartedWhileEntriesFlow) {
  StartBroker();
  int port = port_;
  auto bot = StartBot(64);
  for (int round = 0; round < 4; ++round) {
    broker_.reset();
    Append("a.journal", 3, "while down " + std::to_string(round));
    std::this_thread::sleep_for(milliseconds(300));
    StartBroker({}, port);
    // Keep entries coming until one reaches the restarted broker.
    bool resumed = false;
    for (int i = 0; i < 20 && !resumed; ++i) {
      std::string prefix = "round " + std::to_string(round) + " try " + std::to_string(i);
      Append("a.journal", 1, prefix);
      resumed = Arrives(prefix + " 0:", milliseconds(300));
    }
    ASSERT_TRUE(resumed) << "round " << round << "\n" << bot->Stderr();
    ASSERT_FALSE(bot->Wait(milliseconds(1))) << "the service ended";
  }
  ExpectCleanStop(*bot);
}

// More journal files than a low soft limit on descriptors allows (the
// hard limit higher, as systemd gives a unit): every file is read.
TEST_F(FaultTest, MoreFilesThanTheSoftDescriptorLimitAreAllRead) {
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i) Append("f" + std::to_string(i) + ".journal", 1, "file " + std::to_string(i));
  StartBroker({.entries = true});
  dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                "}\nuploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ +
                                "'}, delivery: {state_file: '" + dir_.path() + "/cursor'}}}\n");
  Child bot({"/usr/bin/prlimit", "--nofile=64:4096", kBinary, "-cp", dir_.path()}, {{"SSL_CERT_FILE", trust_file_}});
  ASSERT_TRUE(bot.WaitForSignalHandler(SIGTERM, seconds(10))) << bot.Stderr();
  EXPECT_TRUE(broker_->WaitForEntries(kFiles, milliseconds(30000)))
      << broker_->Entries().size() << " of " << kFiles << "\n"
      << bot.StderrEnd(3000);
  ExpectCleanStop(bot);
}

// Where even the hard limit is too low, the log says so in its own words,
// with the limit and the count of files left unread.
TEST_F(FaultTest, MoreFilesThanTheHardDescriptorLimitAreNamedInOneLine) {
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i) Append("f" + std::to_string(i) + ".journal", 1, "file " + std::to_string(i));
  StartBroker();
  dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                "}\nuploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ +
                                "'}, delivery: {state_file: '" + dir_.path() + "/cursor'}}}\n");
  Child bot({"/usr/bin/prlimit", "--nofile=64:64", kBinary, "-cp", dir_.path()}, {{"SSL_CERT_FILE", trust_file_}});
  ASSERT_TRUE(bot.WaitForSignalHandler(SIGTERM, seconds(10))) << bot.Stderr();
  EXPECT_TRUE(bot.WaitForStderr(" journal files are not read for lack of descriptors: this process has ", seconds(10)))
      << bot.StderrEnd(3000);
  std::string log = bot.Stderr();
  EXPECT_NE(log.find(" and may have at most 64 (its limit on open files)"), std::string::npos) << log;
  EXPECT_EQ(log.find("is not read: libsystemd could not open it"), std::string::npos) << log;
  bot.Signal(SIGTERM);
  EXPECT_TRUE(bot.Wait(seconds(10)));
}

TEST_F(FaultTest, FilesAddedAndDeletedWhileFollowing) {
  StartBroker();
  Append("a.journal", 2, "first file");
  auto bot = StartBot(64);
  ASSERT_TRUE(Arrives("first file 1:", seconds(5)));
  Append("b.journal", 2, "second file");  // as after a rotation: a new file appears
  ASSERT_TRUE(Arrives("second file 1:", seconds(5)));
  std::filesystem::remove(journal_dir_ + "/a.journal");  // as a vacuum deletes archived files
  Append("b.journal", 2, "after vacuum");
  ASSERT_TRUE(Arrives("after vacuum 1:", seconds(5)));
  ExpectCleanStop(*bot);
}

// Follows 3000 entries, damages the journal file under the reader with
// damage(path), then expects the service either to go on without spinning
// (and stop cleanly) or to end with an ordinary journal error, never to
// crash or hang.
void FaultTest::SurvivesDamage(const std::function<void(const std::string&)>& damage) {
  StartBroker();
  Append("a.journal", 3000, "before damage");
  auto bot = StartBot(1);
  ASSERT_TRUE(Arrives("before damage 0:", seconds(5)));
  damage(journal_dir_ + "/a.journal");
  std::this_thread::sleep_for(milliseconds(1000));
  double before = testsupport::CpuSeconds(bot->pid());
  std::this_thread::sleep_for(milliseconds(2000));
  if (auto status = bot->Wait(milliseconds(1))) {
    EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
    EXPECT_EQ(status->code, 2);
    EXPECT_NE(bot->Stderr().find("failed to "), std::string::npos) << bot->Stderr();
    return;
  }
  EXPECT_LT(testsupport::CpuSeconds(bot->pid()) - before, 0.5) << "spins";
  ExpectCleanStop(*bot);
}

TEST_F(FaultTest, TruncatedJournalNeitherCrashesNorSpins) {
  SurvivesDamage([](const std::string& path) { std::filesystem::resize_file(path, 100000); });
}

// The guard that survives truncated journal files answers no other SIGBUS.
TEST_F(FaultTest, SigbusSentByKillEndsTheService) {
  StartBroker();
  Append("a.journal", 2, "entry");
  auto bot = StartBot(4);
  ASSERT_TRUE(bot->WaitForSignalHandler(SIGBUS, seconds(10)));
  ASSERT_TRUE(Arrives("entry 1:", seconds(5)));
  bot->Signal(SIGBUS);
  auto status = bot->Wait(seconds(10));
  ASSERT_TRUE(status) << "survived SIGBUS";
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->code, SIGBUS);
}

TEST_F(FaultTest, DamagedJournalNeitherCrashesNorSpins) {
  SurvivesDamage([](const std::string& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(300000);
    std::string garbage(200000, '\xff');
    file.write(garbage.data(), std::streamsize(garbage.size()));
  });
}

// SIGTERM at a random moment: during start-up it ends the process by its
// default action; from the registration of the signal queue on, with 0.
TEST_F(FaultTest, SigtermAtRandomMoments) {
  StartBroker();
  Append("a.journal", 50, "entry");
  {
    testsupport::ExportEntry big;
    big.realtime_usec = testsupport::NowUsec();
    big.fields = {{"MESSAGE", "long"}, {"PAD", std::string(60000, 'p')}, {"PAD2", std::string(60000, 'q')}};
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal", {big}));
  }
  dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                "}\nuploader: {log: {upload_topic: t, journal: {path: '" + journal_dir_ +
                                "'}, window: {max_batch: 4}}}\n");
  std::mt19937 random(12345);
  for (int i = 0; i < 25; ++i) {
    Child bot({kBinary, "-cp", dir_.path()}, {{"SSL_CERT_FILE", trust_file_}});
    std::this_thread::sleep_for(milliseconds(random() % 400));
    bool registered = bot.WaitForSignalHandler(SIGTERM, milliseconds(0));
    bot.Signal(SIGTERM);
    auto status = bot.Wait(seconds(10));
    ASSERT_TRUE(status) << "hangs after SIGTERM, round " << i;
    if (status->exited) {
      EXPECT_EQ(status->code, 0) << "round " << i << "\n" << bot.Stderr();
    } else {
      EXPECT_EQ(status->code, SIGTERM) << "round " << i;
      EXPECT_FALSE(registered) << "ended by the signal after registering for it, round " << i;
    }
  }
}

TEST_F(FaultTest, OddSettingsFilesFailClearly) {
  struct {
    const char* name;
    std::function<std::string()> content;
    std::string error;  // empty: start-up succeeds
  } cases[] = {
      {"huge", [] { return std::string(65 << 20, '#'); }, "read "},
      {"deeply nested flow", [] { return "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n"; },
       "While parsing config: "},
      {"deeply nested blocks",
       [] {
         std::string text = "a:\n";
         for (int i = 1; i < 400; ++i) text += std::string(size_t(2 * i), ' ') + "k" + std::to_string(i) + ":\n";
         return text;
       },
       "While parsing config: document nested deeper than 256 levels"},
      {"aliases of aliases",
       [] {
         // Seven levels of ten aliases: about 10^7 nodes once expanded.
         std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
         for (int level = 1; level <= 7; ++level) {
           std::string previous = "*l" + std::to_string(level - 1);
           text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
           for (int i = 0; i < 10; ++i) text += (i > 0 ? ", " : "") + previous;
           text += "]\n";
         }
         return text;
       },
       "While parsing config: document expands to more than 1000000 nodes"},
      {"binary", [] { return std::string("\x00\xff\xfe{[\x01\x02\"", 9); }, "While parsing config: "},
      {"many keys",
       [] {
         std::string text;
         for (int i = 0; i < 100000; ++i) text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
         return text + "uploader: {log: {journal: {path: '/nonexistent-kelm'}}}\n";
       },
       ""},
  };
  for (const auto& c : cases) {
    dir_.Write("config.yaml", c.content());
    auto started = std::chrono::steady_clock::now();
    auto r = testsupport::RunToEnd({kBinary, "-cp", dir_.path()}, {{"SSL_CERT_FILE", trust_file_}}, "", seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(60)) << c.name;
    EXPECT_TRUE(r.status.exited) << c.name << " ended by signal " << r.status.code;
    EXPECT_EQ(r.status.code, 2) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(r.err.starts_with("fail to read the configuration file: " + c.error))
          << c.name << ": " << r.err.substr(0, 300);
    } else {
      EXPECT_NE(r.err.find("failed to create journal reader"), std::string::npos)
          << c.name << ": " << r.err.substr(0, 300);
    }
  }
}

}  // namespace
