// The real service on a journal file damaged on purpose: the damaged
// entry is lost, nothing else is, the service runs on until told to stop,
// and the delivery mode's resume point moves past the damage.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "test/support/journal_damage.h"
#include "test/support/journal_writer.h"
#include "test/support/service_test.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DamagedJournalTest : public testsupport::ServiceTest {
 protected:
  // Entries m1, m2, m3, with MARKER=mark<i>, in journal_dir_/d.journal.
  void WriteThree() {
    std::vector<testsupport::ExportEntry> entries;
    uint64_t base = testsupport::NowUsec() - 3600ull * 1000000;
    for (int i = 1; i <= 3; ++i) {
      testsupport::ExportEntry e;
      e.realtime_usec = base + uint64_t(i) * 1000;
      e.monotonic_usec = 1000;
      e.fields = {{"MESSAGE", "m" + std::to_string(i)}, {"MARKER", "mark" + std::to_string(i)}};
      entries.push_back(e);
    }
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/d.journal", entries));
  }
  std::unique_ptr<testsupport::Child> Start(const std::string& extra) {
    dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                  "}\nuploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ + "'}" +
                                  extra + "}}\n");
    auto bot = std::make_unique<testsupport::Child>(std::vector<std::string>{KELM_BOT_BINARY, "-cp", dir_.path()},
                                                    std::map<std::string, std::string>{{"SSL_CERT_FILE", trust_file_}});
    EXPECT_TRUE(bot->WaitForSignalHandler(SIGTERM, seconds(10))) << bot->Stderr();
    return bot;
  }
  // The MESSAGE of every message the broker received, in order.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& m : broker_->Received()) {
      size_t at = m.payload().find("\"MESSAGE\":\"") + 11;
      out.push_back(m.payload().substr(at, m.payload().find('"', at) - at));
    }
    return out;
  }
};

// In both modes: entries 1 and 3 shipped, one line naming entry 2, and the
// service runs until SIGTERM and ends with status 0. In the delivery mode
// a restart sends nothing again: the resume point is past the damage.
TEST_F(DamagedJournalTest, ADamagedEntryIsLostAloneAndShippingGoesOn) {
  struct {
    const char* name;
    testsupport::DataDamage damage;
    bool delivery;
  } cases[] = {
      {"datum without \"=\", default mode", testsupport::DataDamage::kNoEquals, false},
      {"datum without \"=\", delivery mode", testsupport::DataDamage::kNoEquals, true},
      {"unknown compression flag, delivery mode", testsupport::DataDamage::kCompressionFlag, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(journal_dir_);
    std::filesystem::create_directories(journal_dir_);
    std::filesystem::remove(dir_.path() + "/cursor");
    WriteThree();
    ASSERT_TRUE(testsupport::DamageDatum(journal_dir_ + "/d.journal", "MARKER=mark2", c.damage));
    StartBroker();
    std::string extra =
        c.delivery ? ", delivery: {state_file: '" + dir_.path() + "/cursor'}" : ", window: {max_batch: 4}";
    auto bot = Start(extra);
    ASSERT_TRUE(broker_->WaitForCount(2, milliseconds(10000))) << bot->Stderr();
    std::this_thread::sleep_for(milliseconds(1500));  // still running, nothing more
    std::vector<std::string> got = Messages();
    std::sort(got.begin(), got.end());  // the delivery mode acknowledges in any order
    EXPECT_EQ(got, (std::vector<std::string>{"m1", "m3"})) << bot->Stderr();
    std::string log = bot->Stderr();
    size_t skipped = log.find("skipped journal entry \"s=");
    EXPECT_NE(skipped, std::string::npos) << log;
    EXPECT_EQ(log.find("skipped journal entry", skipped + 1), std::string::npos) << log;
    ExpectCleanStop(*bot);
    if (c.delivery) {
      auto again = Start(extra);
      std::this_thread::sleep_for(milliseconds(1500));
      EXPECT_EQ(Messages().size(), 2u) << "sent again after the restart\n" << again->Stderr();
      ExpectCleanStop(*again);
    }
  }
}

}  // namespace
