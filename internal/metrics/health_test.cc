/*
 * Takes one delivery-mode worker through the readiness states in order: journal not open, publish
 * just sent, publish stuck, nothing waiting. The broker answers only when told to, and the times
 * passed to Readyz are made up from the start of following, so no step waits two minutes.
 */
#include "internal/metrics/health.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/common/clock.h"
#include "test/support/journal_writer.h"
#include "test/support/manual_publish.h"
#include "test/support/process.h"

namespace metrics {
namespace {

constexpr int64_t kSecond = 1000000000;

// The delivery mode: ready while the broker takes what waits, or nothing
// waits; not before the journal is open.
TEST(ReadyzTest, FollowsTheJournalAndWhatWaitsForTheBroker) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/journal");
  // One entry makes the single piece that the stuck answer counts below.
  ASSERT_TRUE(testsupport::AppendJournal(dir.path() + "/journal/t.journal",
                                         testsupport::RealisticEntries(1, testsupport::NowUsec())));
  config::LogUploader settings;
  settings.UploadTopic = "logs";
  settings.Journal.Path = dir.path() + "/journal";
  settings.Delivery.emplace();
  settings.Delivery->StateFile = dir.path() + "/cursor";
  // The worker must live until the process ends.
  static testsupport::ManualPublish* broker = new testsupport::ManualPublish();
  auto made = uploader::LogUploader::NewLogUploader(settings, {.async = broker->Function()});
  ASSERT_TRUE(made) << made.error().message();
  // The shared pointer is put on the heap and never deleted, so no destructor runs at exit.
  static auto* kept = new std::shared_ptr<uploader::LogUploader>(*made);
  uploader::LogUploader& worker = **kept;

  EXPECT_EQ(Healthz().status, 200);
  ProbeAnswer before = Readyz(worker, common::UnixNanoseconds(std::chrono::system_clock::now()));
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "not ready: the journal is not open yet\n");

  std::thread following([&worker] { (void)worker.Start(); });
  // Once a publish has reached the broker, the journal is open and one piece is in flight.
  ASSERT_TRUE(broker->WaitForCalls(1));
  const int64_t started = worker.FollowingSinceUnixNs();
  ASSERT_GT(started, 0);
  EXPECT_EQ(Readyz(worker, started + kSecond).status, 200);
  // Nothing has been acknowledged yet, so the wait counts from the start of following, and 121 s
  // is just past the limit of 120.
  ProbeAnswer stuck = Readyz(worker, started + 121 * kSecond);
  EXPECT_EQ(stuck.status, 503);
  EXPECT_EQ(stuck.body, "not ready: 1 pieces wait and the broker has taken nothing for 121 s\n");

  broker->Complete({});
  // The worker may count the outcome after Complete returns, so the test polls for up to about a
  // second.
  for (int i = 0; i < 1000 && worker.Stats().in_flight.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Nothing waits: ready however long the broker has had nothing to take.
  EXPECT_EQ(Readyz(worker, started + 3600 * kSecond).status, 200);
  (void)worker.Stop();
  // Start runs on this thread, so Stop has to come before the join.
  following.join();
}

}  // namespace
}  // namespace metrics
