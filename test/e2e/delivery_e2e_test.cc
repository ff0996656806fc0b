// The delivery mode of the real binary: nothing lost across restarts,
// crashes, a vacuumed resume point, a broker that is away or refusing, and
// pieces of long entries kept in order; what holds one entry per message
// holds with batches too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "test/support/journal_writer.h"
#include "test/support/occurrences.h"
#include "test/support/service_test.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Child;

class DeliveryTest : public testsupport::ServiceTest {
 protected:
  DeliveryTest() : state_file_(dir_.path() + "/state/cursor") {
    std::filesystem::create_directories(dir_.path() + "/state");
  }

  std::unique_ptr<Child> StartDelivering(const std::string& delivery_extra = "") {
    dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) + client_extra_ +
                                  "}\nuploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ +
                                  "'}, delivery: {state_file: '" + state_file_ + "'" + delivery_extra + batching_ +
                                  "}}}\n");
    auto bot = std::make_unique<Child>(std::vector<std::string>{KELM_BOT_BINARY, "-cp", dir_.path()},
                                       std::map<std::string, std::string>{{"SSL_CERT_FILE", trust_file_}});
    EXPECT_TRUE(bot->WaitForSignalHandler(SIGTERM, seconds(10))) << bot->Stderr();
    return bot;
  }

  // Returns the last entry's timestamp (microseconds).
  uint64_t Append(const std::string& file, size_t count, const std::string& prefix) {
    auto entries = testsupport::RealisticEntries(count, testsupport::NowUsec(), prefix);
    EXPECT_TRUE(testsupport::AppendJournal(journal_dir_ + "/" + file, entries));
    return entries.back().realtime_usec;
  }

  // An entry reaching the broker is not yet acknowledged to the service,
  // and a stop cancels what is in flight: a test that needs a resume point
  // waits until the state file holds the entry written at realtime_usec.
  bool WaitForResumePoint(uint64_t realtime_usec, seconds timeout) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, ";t=%llx;", static_cast<unsigned long long>(realtime_usec));
    return testsupport::WaitForFileToHold(state_file_, stamp, timeout);
  }

  // How often each "<prefix> <i>" entry arrived so far, over every broker.
  std::map<std::string, int> Arrivals() {
    for (const auto& m : broker_->Received()) {
      for (std::string_view entry : Lines(m.payload())) {
        size_t at = entry.find("\"MESSAGE\":\"");
        if (at == std::string::npos) continue;
        at += 11;
        ++seen_[std::string(entry.substr(at, entry.find(':', at) - at))];
      }
    }
    auto counted = seen_;
    seen_.clear();
    for (auto& [k, v] : earlier_) counted[k] += v;
    return counted;
  }
  // Keeps what the current broker received when it is replaced.
  void ReplaceBroker(devbroker::BrokerOptions options = {}) {
    for (auto& [k, v] : Arrivals()) earlier_[k] = v;
    int port = port_;
    broker_.reset();
    StartBroker(options, port);
  }
  // Entries that arrived so far, over every broker, repeats included.
  size_t EntriesArrived() {
    size_t total = 0;
    for (const auto& [message, times] : Arrivals()) total += size_t(times);
    return total;
  }
  // The entries of a payload: a batch's lines, or the one entry.
  static std::vector<std::string_view> Lines(std::string_view payload) {
    std::vector<std::string_view> lines;
    for (size_t end; (end = payload.find('\n')) != std::string_view::npos; payload.remove_prefix(end + 1)) {
      lines.push_back(payload.substr(0, end));
    }
    lines.push_back(payload);
    return lines;
  }
  bool WaitForAll(const std::string& prefix, size_t count, seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = Arrivals();
      size_t present = 0;
      for (size_t i = 0; i < count; ++i) present += got.count(prefix + " " + std::to_string(i));
      if (present == count) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  std::string state_file_;
  std::string batching_;      // added to the delivery section
  std::string client_extra_;  // added to the kelm_link_client section
  std::map<std::string, int> seen_, earlier_;
};

// The same, with one entry per message and with batches.
class DeliveryModesTest : public DeliveryTest, public ::testing::WithParamInterface<const char*> {
 protected:
  DeliveryModesTest() { batching_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Messages, DeliveryModesTest, ::testing::Values("", ", batch_bytes: 4096"),
                         [](const auto& info) { return std::string(*info.param ? "Batches" : "OneEntryEach"); });

TEST_P(DeliveryModesTest, ResumesAfterSigtermWithoutDuplicatesOrGaps) {
  StartBroker();
  uint64_t last = Append("a.journal", 30, "first");
  auto bot = StartDelivering();
  ASSERT_TRUE(WaitForAll("first", 30, seconds(20))) << bot->Stderr();
  ASSERT_TRUE(WaitForResumePoint(last, seconds(10))) << testsupport::ReadFile(state_file_);
  ExpectCleanStop(*bot);
  Append("a.journal", 10, "second");
  auto again = StartDelivering();
  ASSERT_TRUE(WaitForAll("second", 10, seconds(20))) << again->Stderr();
  std::this_thread::sleep_for(milliseconds(300));
  for (const auto& [message, count] : Arrivals()) EXPECT_EQ(count, 1) << message;
  EXPECT_EQ(Arrivals().size(), 40u);
  ExpectCleanStop(*again);
}

TEST_P(DeliveryModesTest, ResumesAfterKillWithoutGaps) {
  // About 200 acknowledgements a second (a batch holds about 4 of these
  // entries): the kill comes about 1.5 s in, after the resume point was
  // saved at least once.
  StartBroker({.delay = milliseconds(batching_.empty() ? 10 : 40)});
  Append("a.journal", 400, "entry");
  auto bot = StartDelivering(", in_flight: 2");
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (EntriesArrived() < 300 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  bot->Signal(SIGKILL);
  ASSERT_TRUE(bot->Wait(seconds(10)));
  size_t before_restart = EntriesArrived();
  auto again = StartDelivering(", in_flight: 2");
  ASSERT_TRUE(WaitForAll("entry", 400, seconds(30))) << again->Stderr();
  size_t duplicates = 0;
  for (const auto& [message, count] : Arrivals()) duplicates += size_t(count - 1);
  std::printf("kill -9 after %zu entries: %zu duplicates after the restart\n", before_restart, duplicates);
  EXPECT_LT(duplicates, before_restart);
  ExpectCleanStop(*again);
}

TEST_F(DeliveryTest, VacuumedResumePointLogsTheGapAndStartsAtTheOldest) {
  StartBroker();
  uint64_t last = Append("a.journal", 5, "old");
  auto bot = StartDelivering();
  ASSERT_TRUE(WaitForAll("old", 5, seconds(20)));
  ASSERT_TRUE(WaitForResumePoint(last, seconds(10))) << testsupport::ReadFile(state_file_);
  ExpectCleanStop(*bot);
  std::filesystem::remove(journal_dir_ + "/a.journal");  // as a vacuum deletes it
  Append("b.journal", 5, "new");
  auto again = StartDelivering();
  ASSERT_TRUE(WaitForAll("new", 5, seconds(20))) << again->Stderr();
  EXPECT_NE(again->Stderr().find(" is no longer in the journal: entries after it may be lost; following from the "
                                 "oldest entry (the oldest entry was written "),
            std::string::npos)
      << again->Stderr();
  ExpectCleanStop(*again);
}

TEST_F(DeliveryTest, UnreadableOrCorruptStateFileEndsStartUpAndIsKept) {
  port_ = 1;
  struct {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"corrupt", [&] { dir_.Write("state/cursor", "not a resume point\n"); },
       "state file " + state_file_ + ": not a kelm-bot resume point (no header line)"},
      {"a directory", [&] { std::filesystem::create_directories(state_file_); },
       "state file " + state_file_ + ": read " + state_file_ + ": is a directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(state_file_);
    c.make();
    auto before = std::filesystem::last_write_time(state_file_);
    dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: 1}\nuploader: {log: {journal: {path: '" +
                                  journal_dir_ + "'}, delivery: {state_file: '" + state_file_ + "'}}}\n");
    auto r = testsupport::RunToEnd({KELM_BOT_BINARY, "-cp", dir_.path()}, {{"SSL_CERT_FILE", trust_file_}});
    EXPECT_EQ(r.status.code, 2) << c.name;
    EXPECT_NE(r.err.find("}\n" + c.error + "\n"), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(std::filesystem::last_write_time(state_file_), before) << c.name << ": the state file was touched";
  }
}

TEST_F(DeliveryTest, NegativeRateOrInFlightEndsStartUp) {
  struct {
    std::string delivery_extra;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {", rate: -1", {}, "* 'uploader.log.delivery.rate' is -1: pieces a second cannot be negative"},
      {", in_flight: -2", {}, "* 'uploader.log.delivery.in_flight' is -2: publishes outstanding cannot be negative"},
      {", rate: 10",
       {{"KELM_UPLOADER.LOG.DELIVERY.RATE", "-5"}},
       "* 'uploader.log.delivery.rate' is -5: pieces a second cannot be negative"},
  };
  for (auto& c : cases) {
    dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: 1}\nuploader: {log: {journal: {path: '" +
                                  journal_dir_ + "'}, delivery: {state_file: '" + state_file_ + "'" + c.delivery_extra +
                                  "}}}\n");
    c.env["SSL_CERT_FILE"] = trust_file_;
    auto r = testsupport::RunToEnd({KELM_BOT_BINARY, "-cp", dir_.path()}, c.env);
    EXPECT_TRUE(r.status.exited && r.status.code == 2) << c.delivery_extra << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.delivery_extra << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(state_file_)) << c.delivery_extra;
  }
}

// A broker away for ten seconds with a backlog waiting: one probe at a
// time, a handful of log lines, and everything there soon after it is back.
TEST_P(DeliveryModesTest, BrokerAwayForTenSecondsLosesNothing) {
  StartBroker();
  int port = port_;
  broker_.reset();
  constexpr size_t kBacklog = 3000;
  Append("a.journal", kBacklog, "while away");
  auto bot = StartDelivering(", in_flight: 1");
  std::this_thread::sleep_for(seconds(10));
  std::string log = bot->Stderr();
  size_t dump_end = log.find("\n}\n");
  ASSERT_NE(dump_end, std::string::npos) << log;
  std::string after_dump = log.substr(dump_end + 3);
  EXPECT_NE(after_dump.find("publishing failed: rpc error: code = Unavailable"), std::string::npos) << after_dump;
  EXPECT_NE(after_dump.find("holding journal entry \""), std::string::npos) << after_dump;
  EXPECT_LE(std::count(after_dump.begin(), after_dump.end(), '\n'), 3) << after_dump;
  StartBroker({}, port);
  // On failure the log's end tells what became of the publishes once the
  // broker was back. A sanitizer build publishes the backlog many times
  // slower, one at a time.
#ifdef KELM_SANITIZED
  constexpr seconds kDrain(90);
#else
  constexpr seconds kDrain(15);
#endif
  ASSERT_TRUE(WaitForAll("while away", kBacklog, kDrain)) << bot->StderrEnd(3000);
  EXPECT_NE(bot->Stderr().find("publishing again after "), std::string::npos) << bot->StderrEnd(3000);
  ExpectCleanStop(*bot);
}

// Entries written while the broker is away for 30 s are all there within
// 15 s of its return, though the channel backs off its reconnections.
TEST_F(DeliveryTest, EntriesOfAThirtySecondOutageArriveWithinFifteenSecondsOfTheReturn) {
  StartBroker();
  int port = port_;
  auto bot = StartDelivering();
  Append("a.journal", 10, "before");
  ASSERT_TRUE(WaitForAll("before", 10, seconds(20))) << bot->Stderr();
  for (auto& [k, v] : Arrivals()) earlier_[k] = v;
  broker_.reset();
  for (int i = 0; i < 6; ++i) {
    Append("a.journal", 50, "away" + std::to_string(i));
    std::this_thread::sleep_for(seconds(5));
  }
  StartBroker({}, port);
  auto back = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(WaitForAll("away" + std::to_string(i), 50, seconds(15))) << bot->StderrEnd(3000);
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("every entry of the outage at the broker %.1f s after its return\n", took);
  EXPECT_LT(took, 15.0);
  ExpectCleanStop(*bot);
}

// SIGTERM while the broker is away ends the process at once, with status 0
// and the resume point of what was acknowledged before the outage.
TEST_F(DeliveryTest, StoppingDuringAnOutageIsQuickAndKeepsTheResumePoint) {
  StartBroker();
  uint64_t last = Append("a.journal", 10, "before");
  auto bot = StartDelivering();
  ASSERT_TRUE(WaitForResumePoint(last, seconds(20))) << bot->Stderr();
  broker_.reset();
  Append("a.journal", 100, "away");
  ASSERT_TRUE(bot->WaitForStderr("publishing failed: ", seconds(10))) << bot->Stderr();
  std::this_thread::sleep_for(seconds(3));
  auto signalled = std::chrono::steady_clock::now();
  bot->Signal(SIGTERM);
  auto status = bot->Wait(seconds(10));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited && status->code == 0) << bot->StderrEnd(3000);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(WaitForResumePoint(last, seconds(0))) << testsupport::ReadFile(state_file_);
}

// A crash a second after the broker's return repeats only what was
// acknowledged in about the last second: the entries held through the
// outage were acknowledged in order, not far ahead of the resume point.
TEST_P(DeliveryModesTest, ACrashJustAfterAnOutageRepeatsOnlyTheLastSecond) {
  StartBroker({.delay = milliseconds(30)});
  int port = port_;
  broker_.reset();
  Append("a.journal", 2000, "entry");
  auto bot = StartDelivering(", in_flight: 4");
  std::this_thread::sleep_for(seconds(1));
  StartBroker({.delay = milliseconds(30)}, port);
  ASSERT_TRUE(broker_->WaitForCount(1, milliseconds(15000))) << bot->StderrEnd(3000);
  std::this_thread::sleep_for(seconds(1));
  bot->Signal(SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(bot->Wait(seconds(10)));
  auto again = StartDelivering(", in_flight: 4");
  ASSERT_TRUE(WaitForAll("entry", 2000, seconds(60))) << again->StderrEnd(3000);
  // When each entry first arrived, and which came twice.
  auto received = broker_->Received();
  auto times = broker_->ArrivalTimes();
  std::map<std::string, std::chrono::steady_clock::time_point> first;
  size_t duplicates = 0;
  double oldest_repeat = 0;
  for (size_t i = 0; i < received.size() && i < times.size(); ++i) {
    for (std::string_view entry : Lines(received[i].payload())) {
      std::string cursor(entry.substr(entry.find("\"Cursor\"")));
      auto [at, fresh] = first.emplace(cursor, times[i]);
      if (fresh) continue;
      ++duplicates;
      oldest_repeat = std::max(oldest_repeat, std::chrono::duration<double>(killed - at->second).count());
    }
  }
  std::printf("kill -9 1 s after the return: %zu duplicates, first delivered at most %.2f s before the kill\n",
              duplicates, oldest_repeat);
  EXPECT_LT(oldest_repeat, 2.0);
  ExpectCleanStop(*again);
}

TEST_P(DeliveryModesTest, RefusedPublishesAreRetriedAndLongEntriesStayInOrder) {
  StartBroker({.refuse = grpc::StatusCode::UNAVAILABLE, .refuse_description = "not now"});
  // A long entry of three pieces among short ones, with several in flight.
  testsupport::ExportEntry big;
  big.realtime_usec = testsupport::NowUsec();
  big.fields = {{"MESSAGE", "big 0: long"},
                {"PAD1", std::string(60000, 'x')},
                {"PAD2", std::string(60000, 'y')},
                {"PAD3", std::string(11000, 'z')}};
  Append("a.journal", 6, "short");
  ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal", {big}));
  Append("a.journal", 6, "after");
  auto bot = StartDelivering(", in_flight: 4");
  ASSERT_TRUE(bot->WaitForStderr("publishing failed: rpc error: code = Unavailable desc = not now", seconds(10)));
  std::this_thread::sleep_for(seconds(1));
  ReplaceBroker();
  ASSERT_TRUE(WaitForAll("short", 6, seconds(30)) && WaitForAll("after", 6, seconds(30)))
      << bot->Stderr().substr(0, 3000);
  ASSERT_TRUE(WaitForAll("big", 1, seconds(30)));
  // The big entry's pieces arrived in order: its first piece starts like
  // every entry, the two others continue it.
  std::vector<std::string> pieces;
  for (const auto& m : broker_->Received()) {
    if (m.payload().find("\"big 0: long\"") != std::string::npos || !m.payload().starts_with("{\"Fields\"")) {
      pieces.push_back(m.payload());
    }
  }
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 65536u);
  EXPECT_EQ(pieces[1].size(), 65536u);
  std::string whole = pieces[0] + pieces[1] + pieces[2];
  EXPECT_TRUE(whole.starts_with("{\"Fields\"") && whole.ends_with("}"));
  EXPECT_NE(whole.find("\"PAD1\":\"" + std::string(60000, 'x') + "\",\"PAD2\":\"" + std::string(60000, 'y') + "\""),
            std::string::npos);
  ExpectCleanStop(*bot);
}

// Start-up ends with status 2, naming the key or the file, for settings and
// state files the service could never work with; nothing is published.
TEST_F(DeliveryTest, StartUpRefusesWhatCouldNeverWork) {
  const std::string fifo = dir_.path() + "/state/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct {
    const char* name;
    std::string delivery;  // the delivery section; empty: the default mode
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {"in_flight above the maximum",
       "{state_file: '" + state_file_ + "', in_flight: 100000}",
       {},
       "* 'uploader.log.delivery.in_flight' is 100000: at most 64 publishes may be outstanding"},
      {"state file in a missing directory",
       "{state_file: '" + dir_.path() + "/missing/cursor'}",
       {},
       "state file " + dir_.path() + "/missing/cursor: directory " + dir_.path() +
           "/missing: no such file or directory"},
      {"state file is a FIFO", "{state_file: '" + fifo + "'}", {}, "state file " + fifo + ": not a regular file"},
      {"batch above the message size limit",
       "{state_file: '" + state_file_ + "', batch_bytes: 1000001}",
       {},
       "* 'uploader.log.delivery.batch_bytes' is 1000001: a batch may hold at most 1000000 bytes, so that its message "
       "stays within the message size limit"},
      {"a topic and a batch that do not fit in one message",
       "{state_file: '" + state_file_ + "', batch_bytes: 1000000}",
       {{"KELM_UPLOADER.LOG.UPLOAD_TOPIC", std::string(60000, 't')}},
       "* 'uploader.log.upload_topic' (60000 bytes) and 'uploader.log.delivery.batch_bytes' (1000000) do not fit in "
       "one message: with its framing a full batch's message is 1060008 bytes, more than the 1048576 a message may "
       "hold"},
      {"unknown compression",
       "{state_file: '" + state_file_ + "'}",
       {{"KELM_KELM_LINK_CLIENT.COMPRESSION", "zstd"}},
       "* 'kelm_link_client.compression' is \"zstd\": it must be none, gzip or deflate"},
      {"topic not UTF-8, delivery mode",
       "{state_file: '" + state_file_ + "'}",
       {{"KELM_UPLOADER.LOG.UPLOAD_TOPIC", "logs\xff"}},
       "'uploader.log.upload_topic' is not valid UTF-8"},
      {"topic not UTF-8, default mode",
       "",
       {{"KELM_UPLOADER.LOG.UPLOAD_TOPIC", "logs\xff"}},
       "'uploader.log.upload_topic' is not valid UTF-8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("config.yaml",
               "kelm_link_client: {host: 127.0.0.1, port: 1, compression: none}\nuploader: {log: {upload_topic: logs, "
               "journal: {path: '" +
                   journal_dir_ + "'}" + (c.delivery.empty() ? "" : ", delivery: " + c.delivery) + "}}\n");
    c.env["SSL_CERT_FILE"] = trust_file_;
    auto r = testsupport::RunToEnd({KELM_BOT_BINARY, "-cp", dir_.path()}, c.env);
    EXPECT_TRUE(r.status.exited && r.status.code == 2) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// Two processes on one state file would skip each other's entries: the
// second is refused while the first runs.
TEST_F(DeliveryTest, ASecondProcessOnTheSameStateFileIsRefused) {
  StartBroker();
  Append("a.journal", 5, "one");
  auto bot = StartDelivering();
  ASSERT_TRUE(WaitForAll("one", 5, seconds(20))) << bot->Stderr();
  auto second = testsupport::RunToEnd({KELM_BOT_BINARY, "-cp", dir_.path()}, {{"SSL_CERT_FILE", trust_file_}});
  EXPECT_TRUE(second.status.exited && second.status.code == 2) << second.err;
  EXPECT_NE(second.err.find("state file " + state_file_ + ": another process holds it (lock " + state_file_ + ".lock)"),
            std::string::npos)
      << second.err;
  ExpectCleanStop(*bot);
}

// Publishes that the stop cancels are neither logged as failures nor
// counted as such.
TEST_P(DeliveryModesTest, AnOrderlyStopLogsNoFailures) {
  StartBroker({.delay = milliseconds(200)});
  Append("a.journal", 200, "busy");
  auto bot = StartDelivering(", in_flight: 8");
  std::this_thread::sleep_for(milliseconds(1500));
  ExpectCleanStop(*bot);
  EXPECT_EQ(bot->Stderr().find("failed to publish"), std::string::npos) << bot->Stderr();
}

// Long entries among short ones with several publishes in flight: the
// broker, putting entries back together by the consumers' rule, gets every
// entry whole.
TEST_P(DeliveryModesTest, LongEntriesArriveWholeAmongShortOnes) {
  StartBroker({.entries = true});
  std::vector<testsupport::ExportEntry> entries;
  for (int i = 0; i < 40; ++i) {
    testsupport::ExportEntry e;
    e.realtime_usec = testsupport::NowUsec() + uint64_t(i);
    e.monotonic_usec = 1000 + uint64_t(i);
    e.fields = {{"MESSAGE", "mixed " + std::to_string(i)}};
    if (i % 8 == 3) e.fields.push_back({"PAD", std::string(150000, char('a' + i % 26))});
    entries.push_back(e);
  }
  ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal", entries));
  auto bot = StartDelivering(", in_flight: 8");
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (broker_->Entries().size() < entries.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  auto whole = broker_->Entries();
  ASSERT_EQ(whole.size(), entries.size()) << bot->Stderr().substr(0, 2000);
  std::set<std::string> messages;
  for (const auto& entry : whole) {
    EXPECT_TRUE(entry.ends_with("}"));
    size_t at = entry.find("\"MESSAGE\":\"mixed ");
    ASSERT_NE(at, std::string::npos);
    messages.insert(entry.substr(at + 11, entry.find('"', at + 11) - at - 11));
  }
  EXPECT_EQ(messages.size(), entries.size());
  ExpectCleanStop(*bot);
}

// An entry the broker refuses for good, among others: only it is skipped,
// with one line naming it, and the resume point moves past it.
TEST_P(DeliveryModesTest, OnlyTheEntryTheBrokerRefusesIsSkipped) {
  StartBroker({.refuse_containing = "poison"});
  Append("a.journal", 20, "before");
  Append("a.journal", 1, "poison");
  uint64_t last = Append("a.journal", 20, "after");
  auto bot = StartDelivering();
  ASSERT_TRUE(WaitForAll("before", 20, seconds(30)) && WaitForAll("after", 20, seconds(30))) << bot->StderrEnd(3000);
  ASSERT_TRUE(WaitForResumePoint(last, seconds(20))) << bot->StderrEnd(3000);
  ExpectCleanStop(*bot);
  auto arrived = Arrivals();
  EXPECT_EQ(arrived.size(), 40u);
  for (const auto& [message, times] : arrived) EXPECT_EQ(times, 1) << message;
  EXPECT_EQ(testsupport::Occurrences(bot->Stderr(), "skipped journal entry"), 1u) << bot->StderrEnd(3000);
}

// A burst of entries the broker refuses for good, longer than the window
// of calls out: it holds nothing up; each of them is skipped and named,
// every other entry arrives once.
TEST_P(DeliveryModesTest, ABurstOfRefusedEntriesHoldsNothingUp) {
  StartBroker({.refuse_containing = "poison"});
  Append("a.journal", 100, "before");
  Append("a.journal", 10, "poison");
  uint64_t last = Append("a.journal", 200, "after");
  auto bot = StartDelivering(", in_flight: 8");
  ASSERT_TRUE(WaitForAll("before", 100, seconds(60)) && WaitForAll("after", 200, seconds(60))) << bot->StderrEnd(3000);
  ASSERT_TRUE(WaitForResumePoint(last, seconds(60))) << bot->StderrEnd(3000);
  ExpectCleanStop(*bot);
  auto arrived = Arrivals();
  EXPECT_EQ(arrived.size(), 300u);
  for (const auto& [message, times] : arrived) EXPECT_EQ(times, 1) << message;
  EXPECT_EQ(testsupport::Occurrences(bot->Stderr(), "skipped journal entry"), 10u) << bot->StderrEnd(3000);
}

// A broker that takes no message over 32 KiB, under 64 KiB batches and a
// 40 KB entry: messages are cut to what it takes and everything arrives,
// the long entry whole by the consumers' rule.
TEST_F(DeliveryTest, ABrokerMessageLimitBelowOurMessagesCutsThem) {
  for (const char* batches : {", batch_bytes: 65536", ""}) {
    SCOPED_TRACE(*batches ? "batches" : "one entry per message");
    std::filesystem::remove_all(journal_dir_);
    std::filesystem::create_directories(journal_dir_);
    std::filesystem::remove(state_file_);
    seen_.clear();
    earlier_.clear();
    batching_ = batches;
    StartBroker({.entries = true, .max_message_bytes = 32768});
    Append("a.journal", 200, "before");
    testsupport::ExportEntry big;
    big.realtime_usec = testsupport::NowUsec();
    big.fields = {{"MESSAGE", "big 0: long"}, {"PAD", std::string(40000, 'p')}};
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal", {big}));
    uint64_t last = Append("a.journal", 200, "after");
    auto bot = StartDelivering();
    ASSERT_TRUE(WaitForResumePoint(last, seconds(60))) << bot->StderrEnd(3000);
    ExpectCleanStop(*bot);
    ASSERT_TRUE(WaitForAll("before", 200, seconds(1)) && WaitForAll("after", 200, seconds(1))) << bot->StderrEnd(3000);
    auto entries = broker_->Entries();
    EXPECT_EQ(entries.size(), 401u);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.find(std::string(40000, 'p')) != std::string::npos; }),
              1);
    EXPECT_EQ(testsupport::Occurrences(bot->Stderr(), "skipped"), 0u) << bot->StderrEnd(3000);
    EXPECT_EQ(testsupport::Occurrences(bot->Stderr(), "the broker takes no message of this size"), 1u)
        << bot->StderrEnd(3000);
  }
}

// Compressed or not, the broker gets the very same bytes: the payloads of
// one run, one publish at a time, joined, are those of the other.
TEST_P(DeliveryModesTest, CompressedPublishesArriveByteForByte) {
  testsupport::ExportEntry big;
  big.realtime_usec = testsupport::NowUsec();
  big.fields = {{"MESSAGE", "big 0: long"}, {"PAD", std::string(100000, 'p')}};
  Append("a.journal", 30, "short");
  ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal", {big}));
  Append("a.journal", 30, "after");
  std::vector<std::string> joined;
  for (const char* compression : {"", ", compression: gzip", ", compression: deflate"}) {
    SCOPED_TRACE(compression);
    std::filesystem::remove(state_file_);
    client_extra_ = compression;
    StartBroker();
    auto bot = StartDelivering(", in_flight: 1");
    ASSERT_TRUE(WaitForAll("after", 30, seconds(30))) << bot->StderrEnd(3000);
    ExpectCleanStop(*bot);
    std::string all;
    for (const auto& m : broker_->Received()) all += m.payload() + "\n";
    joined.push_back(all);
    seen_.clear();
  }
  EXPECT_EQ(joined[1], joined[0]);
  EXPECT_EQ(joined[2], joined[0]);
  EXPECT_NE(joined[0].find("big 0: long"), std::string::npos);
}

}  // namespace
