// The delivery mode's log lines: the summary a period, with its counts and
// lag, against the per-message lines, with the publishing function replaced.
#include "internal/uploader/delivery_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>

#include "internal/journal/entry.h"
#include "kelm-link/pubsub/client.h"
#include "test/support/json_check.h"
#include "test/support/occurrences.h"
#include "test/support/process.h"
#include "test/support/stderr_to_file.h"
#include "test/support/thread_per_call.h"

namespace uploader {
namespace {

using std::chrono::milliseconds;

using testsupport::StandardErrorToFile;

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
      settings.PublishTimeout = milliseconds(500).count() * 1000000;
      DeliveryPipeline delivery(
          settings, testsupport::OnThreadPerCall(publish), stats, std::move(*state), [lag = c.lag] { return lag; },
          DeliveryCadence{.save_every = milliseconds(20), .summary_every = milliseconds(200)});
      delivery.Start();
      for (int i = 0; i < kEntries; ++i) {
        journal::EntryRecord record;
        record.Fields = {{"MESSAGE", "m" + std::to_string(i)}};
        record.Cursor = "c" + std::to_string(i);
        record.RealtimeTimestamp = 1000 + uint64_t(i);
        auto text = journal::EncodeEntry(record);
        ASSERT_TRUE(text);
        bytes += text->size();
        ASSERT_TRUE(delivery.Hand({*text, record.Cursor, record.RealtimeTimestamp}));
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
      EXPECT_EQ(testsupport::Occurrences(log, "published message: "), size_t(kEntries)) << log;
      continue;
    }
    EXPECT_EQ(testsupport::Occurrences(log, "published message: "), 0u) << log;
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
  settings.PublishTimeout = std::chrono::nanoseconds(std::chrono::seconds(60)).count();
  DeliveryPipeline delivery(settings, testsupport::OnThreadPerCall(publish), stats, std::move(*state),
                            [] { return std::nullopt; });
  delivery.Start();
  constexpr int kFast = 40;
  auto write = [&](const std::string& message, int i) {
    journal::EntryRecord record;
    record.Fields = {{"MESSAGE", message}};
    record.Cursor = "c" + std::to_string(i);
    auto text = journal::EncodeEntry(record);
    ASSERT_TRUE(text);
    ASSERT_TRUE(delivery.Hand({*text, record.Cursor, record.RealtimeTimestamp}));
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

// An entry whose MESSAGE is message followed by filler up to size bytes,
// with the cursor "c<i>" and the timestamp 1000 + i, handed over as the
// follow loop does.
common::Status HandEntry(DeliveryPipeline& pipeline, const std::string& message, int i, size_t size = 0) {
  journal::EntryRecord record;
  record.Fields = {{"MESSAGE", message + std::string(size > message.size() ? size - message.size() : 0, '.')}};
  record.Cursor = "c" + std::to_string(i);
  record.RealtimeTimestamp = 1000 + uint64_t(i);
  auto text = journal::EncodeEntry(record);
  if (!text) return std::unexpected(text.error());
  return pipeline.Hand({std::move(*text), record.Cursor, record.RealtimeTimestamp});
}

// The saved resume point's cursor in a state file; "" when none.
std::string SavedCursor(const std::string& state_file) {
  std::string saved = testsupport::ReadFile(state_file);
  size_t at = saved.find("cursor ");
  return at == std::string::npos ? "" : saved.substr(at + 7, saved.find('\n', at) - at - 7);
}

// A pipeline fed by hand, publishing through a blocking function that
// runs on a thread per call.
class Rig {
 public:
  Rig(int in_flight, PublishFunction publish, std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    settings_.UploadTopic = "logs";
    settings_.Delivery = config::Delivery{.StateFile = dir_.path() + "/cursor", .InFlight = in_flight};
    settings_.PublishTimeout = timeout.count();
    auto state = delivery::StateFile::Open(settings_.Delivery->StateFile);
    EXPECT_TRUE(state);
    pipeline_ = std::make_unique<DeliveryPipeline>(settings_, testsupport::OnThreadPerCall(std::move(publish)), stats,
                                                   std::move(*state), [] { return std::nullopt; });
    pipeline_->Start();
  }

  common::Status Write(const std::string& message, int i, size_t size = 0) {
    return HandEntry(*pipeline_, message, i, size);
  }

  // Waits until entry i is the resume point (at most 30 s).
  void WaitForResumePoint(int i) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pipeline_->AcknowledgedRealtimeUsec() != 1000 + uint64_t(i) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // Stops the pipeline; the saved resume point's cursor.
  std::string StopAndReadCursor() {
    pipeline_->Stop();
    return SavedCursor(dir_.path() + "/cursor");
  }

  UploadStats stats;

 private:
  testsupport::TempDir dir_;
  config::LogUploader settings_;
  std::unique_ptr<DeliveryPipeline> pipeline_;
};

common::Status Refuse(grpc::StatusCode code) { return common::Fail(pubsub::RpcError(code, "refused on purpose")); }

// An entry the broker refuses for good is given up after three retries;
// the entries behind it, on its publisher too, are delivered, and the
// resume point passes it. A refusal that may pass is retried until it does.
TEST(DeliveryPipelineTest, RefusedForGoodIsSkippedOtherRefusalsAreRetried) {
  struct {
    grpc::StatusCode code;
    bool skipped;
  } cases[] = {
      {grpc::StatusCode::INVALID_ARGUMENT, true},   {grpc::StatusCode::FAILED_PRECONDITION, true},
      {grpc::StatusCode::OUT_OF_RANGE, true},       {grpc::StatusCode::UNIMPLEMENTED, true},
      {grpc::StatusCode::UNAVAILABLE, false},       {grpc::StatusCode::RESOURCE_EXHAUSTED, false},
      {grpc::StatusCode::PERMISSION_DENIED, false}, {grpc::StatusCode::INTERNAL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pubsub::StatusCodeName(int(c.code)));
    struct Shared {
      std::mutex lock;
      int bad_attempts = 0;
      std::set<std::string> delivered;
    };
    auto shared = std::make_shared<Shared>();
    constexpr int kEntries = 20;
    // A refusal that may pass passes after five tries, more than a refusal
    // for good gets.
    Rig rig(1,
            [shared, code = c.code, skipped = c.skipped](const pubsub::CallContext&,
                                                         const kelm_link::Message& message) -> common::Status {
              std::lock_guard<std::mutex> hold(shared->lock);
              bool bad = message.payload().find("\"MESSAGE\":\"bad\"") != std::string::npos;
              if (bad && (skipped || ++shared->bad_attempts <= 5)) {
                if (skipped) ++shared->bad_attempts;
                return Refuse(code);
              }
              size_t at = message.payload().find("\"Cursor\":\"") + 10;
              shared->delivered.insert(message.payload().substr(at, message.payload().find('"', at) - at));
              return {};
            });
    for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(rig.Write(i == 3 ? "bad" : "good" + std::to_string(i), i));
    size_t want = c.skipped ? kEntries - 1 : kEntries;
    rig.WaitForResumePoint(kEntries - 1);
    EXPECT_EQ(rig.StopAndReadCursor(), "c" + std::to_string(kEntries - 1));
    std::lock_guard<std::mutex> hold(shared->lock);
    EXPECT_EQ(shared->delivered.size(), want);
    EXPECT_EQ(shared->bad_attempts, c.skipped ? 4 : 6);
    auto skipped = rig.stats.Skipped();
    EXPECT_EQ(skipped.size(), c.skipped ? 1u : 0u);
    if (c.skipped) {
      EXPECT_EQ(skipped.begin()->second, 1u);
    }
  }
}

// The pieces of a long entry reach the broker back to back: nothing else
// is in flight while they go, and a failure sends the entry again from its
// first piece.
TEST(DeliveryPipelineTest, LongEntriesGoOutAloneAndWholeAgainAfterAFailure) {
  struct Shared {
    std::mutex lock;
    int in_flight = 0;
    int overlaps = 0;  // publishes of a long entry's piece while another call was in flight
    bool failed_once = false;
    std::vector<std::string> accepted;  // the pieces in the order the broker took them
  };
  auto shared = std::make_shared<Shared>();
  Rig rig(4, [shared](const pubsub::CallContext&, const kelm_link::Message& message) -> common::Status {
    const std::string& payload = message.payload();
    bool continuation = !payload.starts_with("{\"Fields\":");
    bool long_piece = continuation || payload.size() == journal::kPieceBytes;
    {
      std::lock_guard<std::mutex> hold(shared->lock);
      if (long_piece && shared->in_flight > 0) ++shared->overlaps;
      ++shared->in_flight;
    }
    std::this_thread::sleep_for(milliseconds(2));
    std::lock_guard<std::mutex> hold(shared->lock);
    --shared->in_flight;
    if (continuation && !shared->failed_once) {
      shared->failed_once = true;
      return Refuse(grpc::StatusCode::UNAVAILABLE);
    }
    shared->accepted.push_back(payload);
    return {};
  });
  constexpr size_t kLong = 2 * journal::kPieceBytes + 100;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(
        rig.Write(i % 10 == 5 ? "long" + std::to_string(i) : "short" + std::to_string(i), i, i % 10 == 5 ? kLong : 0));
  }
  rig.WaitForResumePoint(29);
  EXPECT_EQ(rig.StopAndReadCursor(), "c29");
  std::lock_guard<std::mutex> hold(shared->lock);
  EXPECT_EQ(shared->overlaps, 0);
  EXPECT_TRUE(shared->failed_once);
  // The consumer's rule: a payload that starts an entry, then its
  // continuations until the next start; each run parses as one entry.
  std::vector<std::string> entries;
  for (const auto& payload : shared->accepted) {
    if (payload.starts_with("{\"Fields\":")) {
      entries.push_back(payload);
    } else {
      ASSERT_FALSE(entries.empty());
      entries.back() += payload;
    }
  }
  ASSERT_EQ(entries.size(), 31u);  // the failed long entry's first piece arrived twice
  size_t complete = 0;
  for (const auto& entry : entries) complete += testsupport::IsValidJson(entry) ? 1 : 0;
  EXPECT_EQ(complete, 30u);
}

// A publish that the broker answers only after the timeout gets a longer
// deadline the next time, so it completes.
TEST(DeliveryPipelineTest, TimedOutAttemptsGetLongerDeadlines) {
  auto deadlines = std::make_shared<std::vector<double>>();
  auto lock = std::make_shared<std::mutex>();
  Rig rig(
      1,
      [deadlines, lock](const pubsub::CallContext& context, const kelm_link::Message&) -> common::Status {
        double seconds = std::chrono::duration<double>(*context.timeout).count();
        std::lock_guard<std::mutex> hold(*lock);
        deadlines->push_back(seconds);
        // This broker needs 2.5 s to answer.
        if (seconds < 2.5) return Refuse(grpc::StatusCode::DEADLINE_EXCEEDED);
        return {};
      },
      std::chrono::seconds(1));
  ASSERT_TRUE(rig.Write("slow", 0));
  rig.WaitForResumePoint(0);
  EXPECT_EQ(rig.StopAndReadCursor(), "c0");
  std::lock_guard<std::mutex> hold(*lock);
  ASSERT_EQ(deadlines->size(), 3u);
  EXPECT_NEAR((*deadlines)[0], 1, 0.2);
  EXPECT_NEAR((*deadlines)[1], 2, 0.2);
  EXPECT_NEAR((*deadlines)[2], 4, 0.2);
}

// Publishes cancelled because the link client is closing at shut-down are
// not failures: nothing logged, nothing counted.
TEST(DeliveryPipelineTest, PublishesCancelledByTheStopAreNotFailures) {
  testsupport::TempDir dir;
  auto closing = std::make_shared<std::atomic<bool>>(false);
  std::string log;
  {
    StandardErrorToFile capture(dir.path() + "/log");
    Rig rig(4, [closing](const pubsub::CallContext&, const kelm_link::Message&) -> common::Status {
      while (!closing->load()) std::this_thread::sleep_for(milliseconds(1));
      return common::Fail(pubsub::RpcError(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
    });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.Write("m", i));
    std::this_thread::sleep_for(milliseconds(50));
    closing->store(true);  // the link client closes first, then the uploader stops
    std::this_thread::sleep_for(milliseconds(20));
    rig.StopAndReadCursor();
    EXPECT_TRUE(rig.stats.Failures().empty());
    log = capture.Text();
  }
  EXPECT_EQ(testsupport::Occurrences(log, "failed to publish"), 0u) << log;
}

// While one entry hangs unacknowledged, reading stops once
// kMaxAheadEntries entries wait acknowledged behind it.
TEST(DeliveryPipelineTest, EntriesAcknowledgedAheadOfTheResumePointAreBounded) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  Rig rig(2, [released](const pubsub::CallContext&, const kelm_link::Message& message) -> common::Status {
    if (message.payload().find("\"MESSAGE\":\"hung\"") != std::string::npos) {
      while (!released->load()) std::this_thread::sleep_for(milliseconds(1));
    }
    return {};
  });
  std::atomic<int> written{0};
  constexpr int kEntries = int(DeliveryPipeline::kMaxAheadEntries) + 1000;
  std::thread follow([&] {
    for (int i = 0; i < kEntries; ++i) {
      if (!rig.Write(i == 0 ? "hung" : "fast", i)) return;
      written.fetch_add(1);
    }
  });
  // Reading reaches the bound (slowly under a sanitizer), then stays there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (written.load() < int(DeliveryPipeline::kMaxAheadEntries) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::this_thread::sleep_for(milliseconds(500));
  // The bound, plus what the queues and calls in flight hold.
  int limit = int(DeliveryPipeline::kMaxAheadEntries) + 2 * int(DeliveryPipeline::kQueuedEntries + 1) + 1;
  EXPECT_LE(written.load(), limit);
  EXPECT_GE(written.load(), int(DeliveryPipeline::kMaxAheadEntries));
  released->store(true);
  follow.join();
  EXPECT_EQ(written.load(), kEntries);
  rig.WaitForResumePoint(kEntries - 1);
  EXPECT_EQ(rig.StopAndReadCursor(), "c" + std::to_string(kEntries - 1));
}

}  // namespace
}  // namespace uploader
