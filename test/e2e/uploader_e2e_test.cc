// The whole service: the real kelm-bot binary follows journal files made by
// systemd-journal-remote and publishes to the development broker over TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <thread>

#include "internal/journal/entry.h"
#include "internal/journal/follower.h"
#include "kelm-link/devbroker/broker.h"
#include "test/support/journal_texts.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"
#include "test/support/service_test.h"
#include "test/support/tls.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Child;
using testsupport::ExportEntry;

#ifdef KELM_SANITIZED
constexpr bool kTimingChecks = false;  // sanitized builds run several times slower
#else
constexpr bool kTimingChecks = true;
#endif

ExportEntry Entry(std::string message, std::vector<std::pair<std::string, std::string>> extra = {}) {
  static uint64_t sequence = 0;
  ExportEntry e;
  e.realtime_usec = testsupport::NowUsec() + sequence++;
  e.monotonic_usec = 1000 + sequence;
  e.fields = {{"MESSAGE", std::move(message)}, {"PRIORITY", "6"}};
  for (auto& f : extra) e.fields.push_back(std::move(f));
  return e;
}

// Whether a journald takes entries on its native socket.
bool JournaldListening() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
  bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return listening;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class EndToEndTest : public testsupport::ServiceTest {
 protected:
  void Append(const std::vector<ExportEntry>& entries) {
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/remote.journal", entries));
  }

  std::vector<std::string> Payloads() {
    std::vector<std::string> payloads;
    for (const auto& m : broker_->Received()) {
      EXPECT_EQ(m.topic(), "logs");
      payloads.push_back(m.payload());
    }
    return payloads;
  }
};

TEST_F(EndToEndTest, EveryEntryArrivesAsItsExactText) {
  StartBroker();
  Append({Entry("first <b> & \"q\""), Entry("second", {{"BIN", std::string("a\0b\n\xff", 5)}}), Entry("third")});
  auto bot = StartBot();
  ASSERT_TRUE(broker_->WaitForCount(3, seconds(10)));
  Append({Entry("appended while running")});
  ASSERT_TRUE(broker_->WaitForCount(4, seconds(5)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Payloads(), testsupport::JournalTexts(journal_dir_));
  ExpectCleanStop(*bot);
  std::string err = bot->Stderr();
  EXPECT_EQ(Count(err, " published message: topic:\"logs\" payload:\"{\\\"Fields\\\":{"), 4u) << err;
  EXPECT_EQ(Count(err, "failed to publish"), 0u);
}

TEST_F(EndToEndTest, LongEntriesArriveInPiecesAtLeast100msApart) {
  StartBroker();
  // Two large fields (each below libsystemd's 64 KiB data threshold) give a
  // text of two full pieces and a short third one.
  Append({Entry(
      "big",
      {{"PAD1", std::string(60000, 'x')}, {"PAD2", std::string(60000, 'y')}, {"PAD3", std::string(11000, 'z')}})});
  std::string text = testsupport::JournalTexts(journal_dir_).at(0);
  ASSERT_GT(text.size(), 2u * 65536);
  ASSERT_LT(text.size(), 3u * 65536);
  auto bot = StartBot();
  ASSERT_TRUE(broker_->WaitForCount(3, seconds(10)));
  auto payloads = Payloads();
  ASSERT_EQ(payloads.size(), 3u);
  auto arrivals = broker_->ArrivalTimes();
  // The pump pauses 100 ms after each hand-over (unpaced, pieces would
  // arrive within a millisecond or two). Arrival gaps also carry each
  // publish's own latency, and the first publish waits for the connection,
  // so only the later gap is checked, with room for that jitter.
  if (kTimingChecks) {
    EXPECT_GE(arrivals[2] - arrivals[1], milliseconds(60));
  }
  EXPECT_EQ(payloads[0].size(), 65536u);
  EXPECT_EQ(payloads[1].size(), 65536u);
  EXPECT_EQ(payloads[0] + payloads[1] + payloads[2], text);
  ExpectCleanStop(*bot);
}

// An entry whose text is exactly 65537 bytes arrives as 65536 + 1. The
// cursor's length varies a little from entry to entry, so the padding is
// adjusted until an entry of exactly that size exists.
TEST_F(EndToEndTest, TextOf65537BytesArrivesAs65536AndOne) {
  StartBroker();
  size_t padding = 60000;
  std::optional<size_t> exact;
  for (int attempt = 0; attempt < 6 && !exact; ++attempt) {
    Append({Entry("sized", {{"PAD", std::string(padding, 'p')}, {"PAD2", std::string(5000, 'q')}})});
    auto texts = testsupport::JournalTexts(journal_dir_);
    size_t size = texts.back().size();
    if (size == 65537) exact = texts.size() - 1;
    padding += 65537 - size;
  }
  ASSERT_TRUE(exact) << "could not make an entry of exactly 65537 bytes";
  dir_.Write("unused", "");
  auto bot = StartBot();
  std::this_thread::sleep_for(milliseconds(200));
  auto texts = testsupport::JournalTexts(journal_dir_);
  size_t pieces = 0;
  for (const auto& t : texts) pieces += (t.size() + 65535) / 65536;
  ASSERT_TRUE(broker_->WaitForCount(pieces, seconds(15)));
  auto payloads = Payloads();
  size_t at = 0;
  for (size_t i = 0; i < *exact; ++i) at += (texts[i].size() + 65535) / 65536;
  ASSERT_GE(payloads.size(), at + 2);
  EXPECT_EQ(payloads[at].size(), 65536u);
  EXPECT_EQ(payloads[at + 1].size(), 1u);
  EXPECT_EQ(payloads[at] + payloads[at + 1], texts[*exact]);
  ExpectCleanStop(*bot);
}

// Twenty entries offered every 100 ms to a broker that takes 1050 ms per
// publish: the first goes straight to the waiting publisher, the bus takes
// max_batch more, the rest is dropped until the publisher frees a slot at
// about 1.05 s, which m11 (offered at 1.1 s) takes and m10 (1.0 s) misses.
// The 50 ms margins keep the outcome exact whatever the scheduling noise.
TEST_F(EndToEndTest, ChunksBeyondTheBusAreDroppedWhileTheBrokerIsSlow) {
  struct {
    int max_batch;
    milliseconds delay;
    std::vector<std::string> want;
  } cases[] = {
      {0, milliseconds(1050), {"m0", "m11"}},
      {2, milliseconds(1050), {"m0", "m1", "m2", "m11"}},
      {100, milliseconds(150), {}},  // every entry
  };
  for (auto& c : cases) {
    if (c.want.empty()) {
      for (int i = 0; i < 20; ++i) c.want.push_back("m" + std::to_string(i));
    }
    std::filesystem::remove_all(journal_dir_);
    std::filesystem::create_directories(journal_dir_);
    StartBroker({.delay = c.delay});
    std::vector<ExportEntry> entries;
    for (int i = 0; i < 20; ++i) entries.push_back(Entry("m" + std::to_string(i)));
    Append(entries);
    auto bot = StartBot(c.max_batch);
    // Everything that was handed over has been published once the pump is
    // through the journal (2 s) and the broker has been idle for longer
    // than one publish.
    auto started = std::chrono::steady_clock::now();
    size_t seen = 0;
    auto last_change = started;
    while (std::chrono::steady_clock::now() - started < seconds(60)) {
      std::this_thread::sleep_for(milliseconds(50));
      size_t now = broker_->Received().size();
      if (now != seen) {
        seen = now;
        last_change = std::chrono::steady_clock::now();
      }
      bool pump_done = std::chrono::steady_clock::now() - started > milliseconds(2500);
      if (pump_done && std::chrono::steady_clock::now() - last_change > c.delay + milliseconds(500)) break;
    }
    std::vector<std::string> got;
    for (const auto& payload : Payloads()) {
      size_t at = payload.find("\"MESSAGE\":\"");
      ASSERT_NE(at, std::string::npos) << payload;
      at += 11;
      got.push_back(payload.substr(at, payload.find('"', at) - at));
    }
    if (kTimingChecks) {
      // With no slot on the bus, the very first offer may come before the
      // publisher thread waits; then everything happens one entry later.
      std::vector<std::string> one_later;
      for (const auto& m : c.want) one_later.push_back("m" + std::to_string(std::stoi(m.substr(1)) + 1));
      bool first_missed = c.max_batch == 0 && got == one_later;
      EXPECT_TRUE(got == c.want || first_missed)
          << "max_batch " << c.max_batch << ": " << ::testing::PrintToString(got);
    } else {
      // Slowed down several times, the pump still cannot outrun the first
      // max_batch + 1 hand-overs when the bus has slots, so they arrive;
      // what follows depends on the sanitizer's pace. With no slot, the
      // very first offer may come before the publisher waits.
      ASSERT_FALSE(got.empty());
      if (c.max_batch > 0) {
        std::vector<std::string> head(c.want.begin(), c.want.begin() + std::min<long>(c.max_batch + 1, 20));
        ASSERT_GE(got.size(), head.size()) << "max_batch " << c.max_batch;
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + long(head.size())), head);
      }
    }
    // Drops are told at once, then at most once a minute: one line here.
    std::string log = bot->Stderr();
    size_t lines = 0;
    for (size_t at = log.find("dropped "); at != std::string::npos; at = log.find("dropped ", at + 1)) ++lines;
    if (got.size() < 20) {
      EXPECT_EQ(lines, 1u) << log;
      EXPECT_NE(log.find(": the bus (window.max_batch " + std::to_string(c.max_batch) +
                         ") was full, the broker being slower than the journal (the delivery mode loses none); the "
                         "last was of the entry at cursor s="),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(lines, 0u) << log;
    }
    ExpectCleanStop(*bot);
  }
}

TEST_F(EndToEndTest, BrokerDownThenBack) {
  StartBroker();
  int port = port_;
  broker_.reset();  // nothing listens now
  Append({Entry("while down 1"), Entry("while down 2")});
  auto bot = StartBot();
  ASSERT_TRUE(bot->WaitForStderr("failed to publish using kelm-link client: rpc error: code = Unavailable desc = ",
                                 seconds(10)));
  std::this_thread::sleep_for(milliseconds(300));
  std::string err = bot->Stderr();
  std::string after_dump = err.substr(err.find("\n}\n") + 3);
  EXPECT_EQ(Count(after_dump, "\n"), 2u) << err;
  EXPECT_EQ(Count(after_dump, " failed to publish using kelm-link client: "), 2u) << err;

  // Publishing resumes by itself; entries published while the channel is
  // still reconnecting are lost, so keep appending until one arrives.
  StartBroker({}, port);
  auto back = std::chrono::steady_clock::now();
  bool arrived = false;
  for (int i = 0; i < 25 && !arrived; ++i) {
    Append({Entry("after return " + std::to_string(i))});
    arrived = broker_->WaitForCount(1, milliseconds(200));
  }
  ASSERT_TRUE(arrived) << bot->Stderr();
  if (kTimingChecks) {
    EXPECT_LT(std::chrono::steady_clock::now() - back, seconds(3));
  }
  EXPECT_NE(broker_->Received().back().payload().find("after return"), std::string::npos);
  ExpectCleanStop(*bot);
}

TEST_F(EndToEndTest, SignalsStopPromptlyAndOnce) {
  StartBroker();
  Append({Entry("x")});
  for (int signo : {SIGTERM, SIGINT}) {
    auto bot = StartBot();
    ASSERT_TRUE(broker_->WaitForCount(1, seconds(10)));
    auto started = std::chrono::steady_clock::now();
    bot->Signal(signo);
    bot->Signal(signo);
    auto status = bot->Wait(seconds(5));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    if (kTimingChecks) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
    }
  }
}

TEST_F(EndToEndTest, MissingJournalDirectoryEndsAbnormally) {
  StartBroker();
  auto bot = StartBot(16, "path: '" + dir_.path() + "/no-such-dir'");
  auto status = bot->Wait(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(bot->Stderr().find("}\nfailed to create journal reader: failed to open journal in directory \"" +
                               dir_.path() + "/no-such-dir\": no such file or directory\n"),
            std::string::npos)
      << bot->Stderr();
}

// The machine's own journal (an empty path): entries written through
// journald with a unique marker reach the broker.
TEST_F(EndToEndTest, FollowsTheLocalJournal) {
  if (!JournaldListening()) GTEST_SKIP() << "no systemd-journald is running (scripts/test.sh starts one)";
  StartBroker();
  std::string marker = "kelm-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(testsupport::NowUsec());
  auto bot = StartBot(16, "path: '', matches: {KELM_MARKER: '" + marker + "'}");
  std::string input = "MESSAGE=hello from the local journal\nKELM_MARKER=" + marker + "\n";
  auto logger = testsupport::RunToEnd({"/bin/sh", "-c", "printf '" + input + "' | logger --journald"});
  ASSERT_EQ(logger.status.code, 0) << logger.err;
  ASSERT_TRUE(broker_->WaitForCount(1, seconds(10))) << bot->Stderr();
  std::string payload = broker_->Received()[0].payload();
  EXPECT_NE(payload.find("\"KELM_MARKER\":\"" + marker + "\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"MESSAGE\":\"hello from the local journal\""), std::string::npos);
  ExpectCleanStop(*bot);
}

// The service follows the default journal. When its own standard error
// reaches that journal, each publication logs a line that becomes the next
// entry to publish, and one line never stops echoing; kept out of it (as
// the unit does with a journal namespace of its own), one line is one
// message.
TEST_F(EndToEndTest, OwnLogInTheFollowedJournalFeedsOnItself) {
  if (!JournaldListening()) GTEST_SKIP() << "no systemd-journald is running (scripts/test.sh starts one)";
  struct {
    bool stderr_to_journal;
    const char* name;
  } cases[] = {{true, "standard error into the journal"}, {false, "standard error kept out"}};
  for (const auto& c : cases) {
    StartBroker();
    std::string marker = "kelm-loop-" + std::to_string(::getpid()) + "-" + std::to_string(testsupport::NowUsec());
    dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                  "}\nuploader: {log: {upload_topic: logs, journal: {path: '', since: 1ns}, "
                                  "window: {max_batch: 16}}}\n");
    std::string err_path = dir_.path() + "/stderr";
    std::unique_ptr<Child> sink;  // systemd-cat, reading the service's standard error
    if (c.stderr_to_journal) {
      ASSERT_EQ(::mkfifo(err_path.c_str(), 0600), 0);
      sink = std::make_unique<Child>(
          std::vector<std::string>{"/bin/sh", "-c", "exec systemd-cat -t kelm-bot-loop-test < \"$0\"", err_path});
    }
    Child bot({"/bin/sh", "-c", "exec \"$0\" -cp \"$1\" 2>\"$2\"", KELM_BOT_BINARY, dir_.path(), err_path},
              {{"SSL_CERT_FILE", trust_file_}});
    ASSERT_TRUE(bot.WaitForSignalHandler(SIGTERM, seconds(10)));
    std::this_thread::sleep_for(milliseconds(300));
    auto one_line =
        testsupport::RunToEnd({"/bin/sh", "-c", "printf 'MESSAGE=one line " + marker + "\\n' | logger --journald"});
    ASSERT_EQ(one_line.status.code, 0) << one_line.err;
    std::this_thread::sleep_for(milliseconds(3000));
    auto count = [&] {
      size_t n = 0;
      for (const auto& m : broker_->Received()) n += m.payload().find(marker) != std::string::npos;
      return n;
    };
    size_t after_three_seconds = count();
    // Each echo is about twice as long as the one before, so they come
    // slower and slower: the next one is waited for a few seconds.
    size_t later = after_three_seconds;
    for (int tenth = 0; tenth < (c.stderr_to_journal ? 50 : 10) && later == after_three_seconds; ++tenth) {
      std::this_thread::sleep_for(milliseconds(100));
      later = count();
    }
    std::printf("%s: %zu messages after 3 s, %zu a little later\n", c.name, after_three_seconds, later);
    if (c.stderr_to_journal) {
      EXPECT_GE(after_three_seconds, 3u) << c.name;
      EXPECT_GT(later, after_three_seconds) << c.name << ": the echo stopped";
    } else {
      EXPECT_EQ(later, 1u) << c.name;
    }
    bot.Signal(SIGTERM);
    ASSERT_TRUE(bot.Wait(seconds(10)));
    if (sink) {
      ASSERT_TRUE(sink->Wait(seconds(10)));
    }
    std::filesystem::remove(err_path);
  }
}

TEST_F(EndToEndTest, NegativeMaxBatchIsRefused) {
  StartBroker();
  dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                "}\nuploader: {log: {journal: {path: '" + journal_dir_ +
                                "'}, window: {max_batch: -3}}}\n");
  auto bot = std::make_unique<testsupport::Child>(std::vector<std::string>{KELM_BOT_BINARY, "-cp", dir_.path()},
                                                  std::map<std::string, std::string>{{"SSL_CERT_FILE", trust_file_}});
  auto status = bot->Wait(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(
      bot->Stderr().find("'uploader.log.window.max_batch' is -3: the chunk queue needs a capacity of zero or more"),
      std::string::npos)
      << bot->Stderr();
}

}  // namespace
