// The delivery mode's log lines: the summary a period, with its counts and
// lag, against the per-message lines, with the publishing function replaced.
#include "internal/uploader/delivery_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "internal/journal/entry.h"
#include "test/support/process.h"

namespace uploader {
namespace {

using std::chrono::milliseconds;

// Sends this process's standard error to a file until destroyed.
class StandardErrorToFile {
 public:
  explicit StandardErrorToFile(const std::string& path) : path_(path), saved_(::dup(2)) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(file), 2);
    std::fclose(file);
  }
  ~StandardErrorToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string Text() const { return testsupport::ReadFile(path_); }

 private:
  std::string path_;
  int saved_;
};

struct SummaryTotals {
  uint64_t lines = 0, messages = 0, bytes = 0, retries = 0;
  std::string last_lag;  // what follows "retries; " on the last summary line
};

SummaryTotals Summaries(const std::string& log) {
  SummaryTotals totals;
  constexpr std::string_view kStart = "delivery in the last minute: ";
  for (size_t at = log.find(kStart); at != std::string::npos; at = log.find(kStart, at + 1)) {
    std::string line = log.substr(at, log.find('\n', at) - at);
    uint64_t m = 0, b = 0, r = 0;
    int used = 0;
    EXPECT_EQ(std::sscanf(line.c_str(),
                          "delivery in the last minute: %" SCNu64 " messages, %" SCNu64 " bytes published, %" SCNu64
                          " retries; %n",
                          &m, &b, &r, &used),
              3)
        << line;
    ++totals.lines, totals.messages += m, totals.bytes += b, totals.retries += r;
    totals.last_lag = line.substr(size_t(used));
  }
  return totals;
}

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DeliveryPipelineTest, SummaryLineOrOneLinePerMessage) {
  struct {
    const char* name;
    bool log_publishes;
    int failures_first;  // publishes that fail before the rest succeed; -1: all fail
    std::optional<double> lag;
    const char* lag_text;
  } cases[] = {
      {"summary", false, 1, 2.5, "2.500 s behind the journal's newest entry"},
      {"nothing acknowledged", false, -1, std::nullopt, "nothing acknowledged yet"},
      {"per message", true, 0, 0.0, nullptr},
  };
  constexpr int kEntries = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    config::LogUploader settings;
    settings.UploadTopic = "logs";
    settings.Delivery =
        config::Delivery{.StateFile = dir.path() + "/cursor", .InFlight = 2, .LogPublishes = c.log_publishes};
    auto attempts = std::make_shared<std::atomic<int>>(0);
    PublishFunction publish = [attempts, fail = c.failures_first](const pubsub::CallContext&,
                                                                  const kelm_link::Message&) -> common::Status {
      int attempt = attempts->fetch_add(1);
      if (fail < 0 || attempt < fail) return common::Fail("rpc error: code = Unavailable desc = refused");
      return {};
    };
    UploadStats stats;
    std::string log;
    uint64_t bytes = 0;
    {
      StandardErrorToFile capture(dir.path() + "/log");
      auto state = delivery::StateFile::Open(settings.Delivery->StateFile);
      ASSERT_TRUE(state);
      DeliveryPipeline delivery(
          settings, milliseconds(500), publish, stats, std::move(*state), [lag = c.lag] { return lag; },
          DeliveryCadence{.save_every = milliseconds(20), .summary_every = milliseconds(200)});
      delivery.Start();
      auto format = delivery.Formatter();
      for (int i = 0; i < kEntries; ++i) {
        journal::EntryRecord record;
        record.Fields = {{"MESSAGE", "m" + std::to_string(i)}};
        record.Cursor = "c" + std::to_string(i);
        record.RealtimeTimestamp = 1000 + uint64_t(i);
        auto text = format(record);
        ASSERT_TRUE(text);
        bytes += text->size();
        ASSERT_TRUE(delivery.Write(*text));
      }
      // Wait for the pieces to be published (or tried), then for one more
      // summary period to have been logged after that.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((c.failures_first >= 0 ? stats.published.load() < kEntries : attempts->load() < 2) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      size_t lines_then = Summaries(capture.Text()).lines;
      while (!c.log_publishes && Summaries(capture.Text()).lines < lines_then + 2 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      delivery.Stop();
      log = capture.Text();
    }
    SummaryTotals summaries = Summaries(log);
    if (c.log_publishes) {
      EXPECT_EQ(summaries.lines, 0u) << log;
      EXPECT_EQ(Count(log, "published message: "), size_t(kEntries)) << log;
      continue;
    }
    EXPECT_EQ(Count(log, "published message: "), 0u) << log;
    ASSERT_GE(summaries.lines, 2u) << log;
    EXPECT_EQ(summaries.last_lag, c.lag_text) << log;
    if (c.failures_first < 0) {
      EXPECT_EQ(summaries.messages, 0u) << log;
      EXPECT_EQ(summaries.bytes, 0u) << log;
      EXPECT_GE(summaries.retries, 1u) << log;
    } else {
      EXPECT_EQ(summaries.messages, uint64_t(kEntries)) << log;
      EXPECT_EQ(summaries.bytes, bytes) << log;
      EXPECT_EQ(summaries.retries, uint64_t(c.failures_first)) << log;
    }
  }
}

// A call that hangs holds up only the publisher making it: the follow loop
// goes on handing entries to the others, and the resume point waits for the
// hung entry.
TEST(DeliveryPipelineTest, OneHungCallDoesNotHoldUpTheOtherPublishers) {
  testsupport::TempDir dir;
  config::LogUploader settings;
  settings.UploadTopic = "logs";
  settings.Delivery = config::Delivery{.StateFile = dir.path() + "/cursor", .InFlight = 2};
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int fast = 0;
  };
  auto shared = std::make_shared<Shared>();
  PublishFunction publish = [shared](const pubsub::CallContext&, const kelm_link::Message& message) -> common::Status {
    std::unique_lock<std::mutex> hold(shared->lock);
    if (message.payload().find("\"MESSAGE\":\"hung\"") != std::string::npos) {
      shared->changed.wait(hold, [&] { return shared->released; });
    } else {
      ++shared->fast;
      shared->changed.notify_all();
    }
    return {};
  };
  UploadStats stats;
  auto state = delivery::StateFile::Open(settings.Delivery->StateFile);
  ASSERT_TRUE(state);
  DeliveryPipeline delivery(settings, std::chrono::seconds(60), publish, stats, std::move(*state),
                            [] { return std::nullopt; });
  delivery.Start();
  auto format = delivery.Formatter();
  constexpr int kFast = 40;
  auto write = [&](const std::string& message, int i) {
    journal::EntryRecord record;
    record.Fields = {{"MESSAGE", message}};
    record.Cursor = "c" + std::to_string(i);
    auto text = format(record);
    ASSERT_TRUE(text);
    ASSERT_TRUE(delivery.Write(*text));
  };
  // Writes run on a thread of their own: with the hung call holding them up
  // they would never return.
  std::thread follow([&] {
    write("hung", 0);
    for (int i = 1; i <= kFast; ++i) write("fast", i);
  });
  {
    // At most the hung publisher's queue (4) waits behind the hung call.
    std::unique_lock<std::mutex> hold(shared->lock);
    EXPECT_TRUE(shared->changed.wait_for(hold, std::chrono::seconds(20),
                                         [&] { return shared->fast >= kFast - int(DeliveryPipeline::kQueuedEntries); }))
        << shared->fast << " of " << kFast << " published";
  }
  {
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->released = true;
  }
  shared->changed.notify_all();
  follow.join();
  {
    std::unique_lock<std::mutex> hold(shared->lock);
    EXPECT_TRUE(shared->changed.wait_for(hold, std::chrono::seconds(20), [&] { return shared->fast == kFast; }));
  }
  delivery.Stop();
  EXPECT_NE(testsupport::ReadFile(dir.path() + "/cursor").find("c" + std::to_string(kFast)), std::string::npos);
}

}  // namespace
}  // namespace uploader
