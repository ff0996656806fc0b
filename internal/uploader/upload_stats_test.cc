/*
 * Checks the upload counters and the latency histogram by feeding them fixed inputs and comparing
 * totals. No broker is involved: the errors are built by hand and the latencies are given as
 * durations.
 */
#include "internal/uploader/upload_stats.h"

#include <gtest/gtest.h>

#include "kelm-link/pubsub/client.h"

namespace uploader {
namespace {

// The second error's text names another code, and the fourth has a code only in its text; neither
// text may affect the count.
TEST(UploadStatsTest, FailuresAreCountedByTheErrorsCodeNeverByItsText) {
  UploadStats stats;
  const common::Error errors[] = {
      pubsub::RpcError(grpc::StatusCode::UNAVAILABLE, "connection refused"),
      pubsub::RpcError(grpc::StatusCode::UNAVAILABLE, "code = Internal desc = lookalike"),
      pubsub::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "refused"),
      common::Error("rpc error: code = DeadlineExceeded desc = only text"),  // no code: not parsed
      common::Error::Wrap("while publishing", pubsub::RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "slow")),
  };
  for (const auto& error : errors) stats.CountFailure(error);
  // The error without a code lands under "Unknown", and the wrapped one keeps the code of the
  // error inside it.
  std::map<std::string, uint64_t> want = {
      {"Unavailable", 2}, {"InvalidArgument", 1}, {"Unknown", 1}, {"DeadlineExceeded", 1}};
  EXPECT_EQ(stats.Failures(), want);
}

// The fourth step completes no entry and passes timestamp 0, so 1700 must remain from the step
// before.
TEST(UploadStatsTest, SuccessesCountMessagesEntriesBytesAndTheNewestCompletedEntry) {
  struct {
    size_t bytes;
    size_t entries;
    uint64_t entry_realtime_usec;
    uint64_t want_acked;
  } steps[] = {{100, 0, 0, 0},  {65536, 0, 0, 0},    {10, 1, 1700, 1700},
               {5, 0, 0, 1700}, {20, 1, 1800, 1800}, {9000, 12, 1900, 1900}};
  UploadStats stats;
  uint64_t bytes = 0;
  for (const auto& step : steps) {
    stats.CountSuccess(step.bytes, step.entries, step.entry_realtime_usec);
    bytes += step.bytes;
    EXPECT_EQ(stats.acked_realtime_usec.load(), step.want_acked);
  }
  EXPECT_EQ(stats.published.load(), std::size(steps));
  // 1 + 1 + 12, from the three steps that complete entries.
  EXPECT_EQ(stats.entries_published.load(), 14u);
  EXPECT_EQ(stats.bytes_published.load(), bytes);
  EXPECT_GT(stats.last_success_unix_ns.load(), 0);
}

TEST(LatencyHistogramTest, ObservationsFallIntoTheFirstBucketThatHoldsThem) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  LatencyHistogram histogram;
  histogram.Observe(microseconds(500));         // <= 0.001
  histogram.Observe(milliseconds(1));           // <= 0.001: bounds are inclusive
  histogram.Observe(milliseconds(3));           // <= 0.005
  histogram.Observe(std::chrono::seconds(30));  // above every bound
  EXPECT_EQ(histogram.Cumulative(0), 2u);
  EXPECT_EQ(histogram.Cumulative(1), 2u);
  EXPECT_EQ(histogram.Cumulative(2), 3u);
  // The last bound still leaves out the 30-second observation; only the index one past it gives
  // the total of 4.
  EXPECT_EQ(histogram.Cumulative(LatencyHistogram::kBounds.size() - 1), 3u);
  EXPECT_EQ(histogram.Cumulative(LatencyHistogram::kBounds.size()), 4u);
  // 0.0005 + 0.001 + 0.003 + 30 seconds, with a tolerance for floating-point rounding.
  EXPECT_NEAR(histogram.SumSeconds(), 30.0045, 1e-9);
}

}  // namespace
}  // namespace uploader
