// The uploader's pipeline on real journal files, with the publishing
// function replaced so drops, pacing and the stop order show without a
// broker or a process.
#include "internal/uploader/log_uploader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "test/support/journal_writer.h"
#include "test/support/process.h"

namespace uploader {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

#ifdef KELM_SANITIZED
constexpr bool kTimingChecks = false;  // sanitized builds run several times slower
#else
constexpr bool kTimingChecks = true;
#endif

// Records each published message's MESSAGE field and when it came; each
// publish takes delay. Thread-safe. The record is shared with the function
// it hands out, which a worker may still call after the test has ended.
class RecordingPublisher {
 public:
  explicit RecordingPublisher(milliseconds delay = milliseconds(0)) : record_(std::make_shared<Record>()) {
    record_->delay = delay;
  }

  PublishFunction Function() {
    return [record = record_](const pubsub::CallContext&, const kelm_link::Message& message) -> common::Status {
      std::this_thread::sleep_for(record->delay);
      std::lock_guard<std::mutex> hold(record->lock);
      const std::string& payload = message.payload();
      size_t at = payload.find("\"MESSAGE\":\"");
      at = at == std::string::npos ? 0 : at + 11;
      record->messages.push_back(payload.substr(at, payload.find('"', at) - at));
      record->topics.push_back(message.topic());
      record->times.push_back(std::chrono::steady_clock::now());
      record->arrived.notify_all();
      return {};
    };
  }

  bool WaitFor(size_t count, milliseconds timeout) {
    std::unique_lock<std::mutex> hold(record_->lock);
    return record_->arrived.wait_for(hold, timeout, [&] { return record_->messages.size() >= count; });
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> hold(record_->lock);
    return record_->messages;
  }
  std::vector<std::string> topics() {
    std::lock_guard<std::mutex> hold(record_->lock);
    return record_->topics;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard<std::mutex> hold(record_->lock);
    return record_->times;
  }

 private:
  struct Record {
    milliseconds delay{0};
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> messages;
    std::vector<std::string> topics;
    std::vector<std::chrono::steady_clock::time_point> times;
  };
  std::shared_ptr<Record> record_;
};

// The worker must live until the process ends (its chunk pump may wait in
// a read for ever), so the tests keep every worker they make.
std::shared_ptr<LogUploader> KeptForTheProcess(std::shared_ptr<LogUploader> worker) {
  static auto* kept = new std::vector<std::shared_ptr<LogUploader>>();
  kept->push_back(worker);
  return worker;
}

class LogUploaderTest : public ::testing::Test {
 protected:
  void WriteEntries(int count) {
    std::filesystem::create_directories(dir_.path() + "/journal");
    std::vector<testsupport::ExportEntry> entries;
    uint64_t now = testsupport::NowUsec();
    for (int i = 0; i < count; ++i) {
      testsupport::ExportEntry e;
      e.realtime_usec = now + uint64_t(i);
      e.monotonic_usec = 1000 + uint64_t(i);
      e.fields = {{"MESSAGE", "m" + std::to_string(i)}};
      entries.push_back(e);
    }
    ASSERT_TRUE(testsupport::AppendJournal(dir_.path() + "/journal/t.journal", entries));
  }

  config::LogUploader Settings(int max_batch) {
    config::LogUploader settings;
    settings.UploadTopic = "logs";
    settings.Journal.Path = dir_.path() + "/journal";
    settings.Window.MaxBatch = max_batch;
    return settings;
  }

  // Runs Start on a thread of its own until Stop.
  struct Running {
    std::shared_ptr<LogUploader> worker;
    common::Status result;
    std::thread thread;
    ~Running() {
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Running> Run(config::LogUploader settings, RecordingPublisher& publisher) {
    auto worker = LogUploader::NewLogUploader(std::move(settings), {.blocking = publisher.Function()});
    EXPECT_TRUE(worker);
    auto running = std::make_unique<Running>();
    running->worker = KeptForTheProcess(*worker);
    running->thread = std::thread([r = running.get()] { r->result = r->worker->Start(); });
    return running;
  }

  testsupport::TempDir dir_;
};

TEST_F(LogUploaderTest, EveryEntryInOrderAtMostTenChunksASecond) {
  WriteEntries(5);
  RecordingPublisher publisher;
  auto running = Run(Settings(4), publisher);
  ASSERT_TRUE(publisher.WaitFor(5, seconds(10)));
  EXPECT_EQ(publisher.messages(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(publisher.topics(), std::vector<std::string>(5, "logs"));
  auto times = publisher.times();
  if (kTimingChecks) {
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], milliseconds(80)) << i;
  }
  EXPECT_TRUE(running->worker->Stop());
  running->thread.join();
  EXPECT_TRUE(running->result) << running->result.error().message();
}

// Ten entries offered every 100 ms to a publisher that takes 350 ms with
// no room on the bus: only chunks offered while it waits are taken.
TEST_F(LogUploaderTest, ChunksOfferedWhileThePublisherIsBusyAreDropped) {
  WriteEntries(10);
  RecordingPublisher publisher(milliseconds(350));
  auto running = Run(Settings(0), publisher);
  std::this_thread::sleep_for(milliseconds(1600));  // the pump is through at 1 s, the last publish by 1.5 s
  auto got = publisher.messages();
  if (kTimingChecks) {
    // The publisher thread starts just after the pump, so the very first
    // offer may find it not yet waiting; everything after that is timed.
    std::vector<std::string> from_m0{"m0", "m4", "m8"}, from_m1{"m1", "m5", "m9"};
    EXPECT_TRUE(got == from_m0 || got == from_m1) << ::testing::PrintToString(got);
  } else {
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), 10u);
  }
  (void)running->worker->Stop();
}

TEST_F(LogUploaderTest, StopBeforeStartEndsStartQuietly) {
  WriteEntries(3);
  RecordingPublisher publisher;
  auto worker = LogUploader::NewLogUploader(Settings(4), {.blocking = publisher.Function()});
  ASSERT_TRUE(worker);
  KeptForTheProcess(*worker);
  EXPECT_TRUE((*worker)->Stop());
  auto started = (*worker)->Start();
  EXPECT_TRUE(started) << started.error().message();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(publisher.messages().empty());
}

TEST_F(LogUploaderTest, StopEndsPublishingAndFollowing) {
  WriteEntries(50);
  RecordingPublisher publisher;
  auto running = Run(Settings(4), publisher);
  ASSERT_TRUE(publisher.WaitFor(2, seconds(10)));
  EXPECT_TRUE(running->worker->Stop());
  running->thread.join();
  EXPECT_TRUE(running->result) << running->result.error().message();
  // At most the chunks already on the bus, and the one being read, follow.
  size_t at_stop = publisher.messages().size();
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_LE(publisher.messages().size(), at_stop + 6);
  EXPECT_LT(publisher.messages().size(), 50u);
}

TEST_F(LogUploaderTest, UnopenableJournalFailsStart) {
  RecordingPublisher publisher;
  config::LogUploader settings = Settings(4);
  settings.Journal.Path = dir_.path() + "/missing";
  auto worker = LogUploader::NewLogUploader(settings, {.blocking = publisher.Function()});
  ASSERT_TRUE(worker);
  KeptForTheProcess(*worker);
  auto started = (*worker)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "failed to create journal reader: failed to open journal in directory \"" +
                                           dir_.path() + "/missing\": no such file or directory");
}

}  // namespace
}  // namespace uploader
