/*
 * Feeds one DropReport a fixed series of invented times, so the one-minute limit is checked
 * without waiting; each step builds on the count and the time left by those before it.
 */
#include "internal/uploader/drop_report.h"

#include <gtest/gtest.h>

namespace uploader {
namespace {

using std::chrono::seconds;

TEST(DropReportTest, TellsTheFirstDropAtOnceThenOnceAMinuteWithTheCount) {
  DropReport report(16);
  const DropReport::Clock::time_point start{};
  const std::string tail =
      ": the bus (window.max_batch 16) was full, the broker being slower than the journal (the delivery mode loses "
      "none)";
  // At 60 s the count is 3, from the drops at 10, 59 and 60. That line restarts the minute, which
  // keeps 61 silent.
  struct {
    int at_seconds;
    const char* cursor;
    std::optional<std::string> line;
  } steps[] = {
      {0, "s=1", "dropped 1 chunk" + tail + "; the last was of the entry at cursor s=1"},
      {10, "s=2", std::nullopt},
      {59, "s=3", std::nullopt},
      {60, "s=4", "dropped 3 chunks since the last such line" + tail + "; the last was of the entry at cursor s=4"},
      {61, "", std::nullopt},
      // A pause in the drops: the next one is told at once, with the one
      // left untold.
      {600, "", "dropped 2 chunks since the last such line" + tail},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(report.Dropped(step.cursor, start + seconds(step.at_seconds)), step.line) << step.at_seconds;
  }
}

}  // namespace
}  // namespace uploader
