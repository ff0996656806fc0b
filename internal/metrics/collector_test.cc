// The collector's families from an uploader that has not started: names,
// types and values as the counters stand, the delivery mode's own families
// only in that mode.
#include "internal/metrics/collector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "internal/common/version.h"
#include "kelm-link/pubsub/client.h"
#include "test/support/process.h"

namespace metrics {
namespace {

// "name{label=value}" -> value, for every sample of the exposition.
std::map<std::string, double> Samples(const std::string& exposition) {
  // Comment lines are skipped and the quotes dropped, so that tests can write keys without
  // escapes: a line name{code="Unavailable"} 1 becomes the key name{code=Unavailable} with the
  // value 1.
  std::map<std::string, double> samples;
  size_t at = 0;
  while (at < exposition.size()) {
    size_t end = exposition.find('\n', at);
    std::string line = exposition.substr(at, end - at);
    // A last line without a newline is still taken whole, and moving to the end of the text then
    // stops the loop.
    at = end == std::string::npos ? exposition.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space; searching from the front would split a label value that
    // holds a space.
    size_t space = line.rfind(' ');
    std::string key = line.substr(0, space);
    std::erase(key, '"');
    samples[key] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// Makes a worker whose publish function reports success at once. The tests here never start it, so
// its counters hold just what a test puts there. The check is an EXPECT because an ASSERT cannot
// be used in a function that returns a value.
std::shared_ptr<uploader::LogUploader> NewUploader(std::optional<config::Delivery> delivery) {
  config::LogUploader settings;
  settings.Window.MaxBatch = 3;
  settings.Delivery = std::move(delivery);
  auto worker = uploader::LogUploader::NewLogUploader(
      settings,
      {.blocking = [](const pubsub::CallContext&, const kelm_link::Message&) -> common::Status { return {}; }});
  EXPECT_TRUE(worker) << worker.error().message();
  return *worker;
}

TEST(CollectorTest, CountersAsTheyStand) {
  auto worker = NewUploader(std::nullopt);
  uploader::UploadStats& stats = worker->Stats();
  // The two calls add up to 2 messages, 10 + 30 = 40 bytes and 0 + 3 = 3 entries, which are the
  // totals wanted below.
  stats.CountSuccess(10, 0, 0);
  stats.CountSuccess(30, 3, 1'000'000);
  stats.chunks_dropped = 4;
  // The status code UNAVAILABLE comes out as the label value Unavailable.
  stats.CountFailure(pubsub::RpcError(grpc::StatusCode::UNAVAILABLE, "down"));
  // 2 ms lies between the bounds 0.001 and 0.0025, so the first bucket must stay at 0 and the
  // second must read 1.
  stats.publish_latency.Observe(std::chrono::milliseconds(2));

  // The second argument is the broker port; the test opens no connection to port 1, so the link
  // bytes stay at 0.
  auto samples = Samples(Exposition(Collector(worker, 1)));
  std::map<std::string, double> want = {
      {"kelm_bot_build_info{version=" + std::string(common::kVersion) + "}", 1},
      {"kelm_bot_journal_entries_read_total", 0},
      {"kelm_bot_messages_published_total", 2},
      {"kelm_bot_entries_published_total", 3},
      {"kelm_bot_link_bytes_sent_total", 0},
      {"kelm_bot_published_bytes_total", 40},
      {"kelm_bot_chunks_dropped_total", 4},
      {"kelm_bot_publish_failures_total{code=Unavailable}", 1},
      {"kelm_bot_bus_chunks", 0},
      {"kelm_bot_publish_duration_seconds_count", 1},
      {"kelm_bot_publish_duration_seconds_bucket{le=0.0025}", 1},
      {"kelm_bot_publish_duration_seconds_bucket{le=0.001}", 0},
      {"kelm_bot_link_connectivity_state{state=READY}", 0},
  };
  for (const auto& [name, value] : want) {
    // Presence is checked first, because indexing the map would insert a 0 and let a missing
    // family pass where 0 is wanted.
    ASSERT_TRUE(samples.count(name)) << name;
    EXPECT_EQ(samples[name], value) << name;
  }
  // In the default mode these families must be absent, not merely 0.
  EXPECT_FALSE(samples.count("kelm_bot_publish_retries_total"));
  EXPECT_FALSE(samples.count("kelm_bot_resume_point_saved_timestamp_seconds"));
  EXPECT_FALSE(samples.count("kelm_bot_publishing_failing_since_timestamp_seconds"));
  EXPECT_TRUE(samples.count("process_resident_memory_bytes"));
}

TEST(CollectorTest, DeliveryModeAddsItsFamilies) {
  testsupport::TempDir dir;
  // Setting Delivery is what turns the delivery mode on; its state file lives in the temporary
  // directory.
  auto worker = NewUploader(config::Delivery{.StateFile = dir.path() + "/state"});
  worker->Stats().retries = 7;
  // In nanoseconds, and chosen to end in half a second: divided by 1e9 it is 1800000000.5, which a
  // double holds exactly, so the comparison below can be exact.
  worker->Stats().failing_since_unix_ns = 1'800'000'000'500'000'000;
  auto samples = Samples(Exposition(Collector(worker, 1)));
  EXPECT_EQ(samples["kelm_bot_publish_retries_total"], 7);
  EXPECT_EQ(samples["kelm_bot_resume_point_saved_timestamp_seconds"], 0);
  EXPECT_EQ(samples["kelm_bot_publishing_failing_since_timestamp_seconds"], 1'800'000'000.5);
}

// The start time is seconds since the epoch, from clocks rather than
// /proc/stat (hidden by the unit's ProcSubset=pid): it agrees with btime
// where /proc/stat can be read.
TEST(CollectorTest, ProcessStartTimeIsSinceTheEpoch) {
  auto samples = Samples(Exposition(Collector(NewUploader(std::nullopt), 1)));
  double start = samples["process_start_time_seconds"];
  double now = double(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The lower bound allows the test process an hour of running. It is enough to catch a start time
  // counted from boot instead of from the epoch.
  EXPECT_GT(start, now - 3600);
  // The extra second makes up for now being cut to whole seconds.
  EXPECT_LE(start, now + 1);
  std::ifstream proc_stat("/proc/stat"), self_stat("/proc/self/stat");
  // Stays 0 where /proc/stat cannot be read or has no btime line, and the comparison at the end is
  // then skipped.
  double btime = 0;
  for (std::string line; std::getline(proc_stat, line);) {
    if (line.starts_with("btime ")) btime = std::stod(line.substr(6));
  }
  std::string stat((std::istreambuf_iterator<char>(self_stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  if (btime > 0 && f.size() > 19) {
    // btime has whole seconds only, while the collector's boot time has fractions, so the two may
    // differ by about a second.
    EXPECT_NEAR(start, btime + std::stod(f[19]) / double(::sysconf(_SC_CLK_TCK)), 1.5);
  }
}

}  // namespace
}  // namespace metrics
