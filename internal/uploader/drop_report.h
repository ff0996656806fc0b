// The log lines for chunks the default carrier drops: the first drop is
// told at once, later ones at most once a minute, each line counting the
// drops since the previous one and naming the entry the last belonged to.
//
// Not thread-safe: the chunk pump alone uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uploader {

class DropReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kEvery = std::chrono::minutes(1);

  // bus_capacity is window.max_batch, named in the line.
  explicit DropReport(int64_t bus_capacity) : bus_capacity_(bus_capacity) {}

  // Counts one chunk dropped at now, a piece of the entry at cursor (empty
  // when not known); returns the line to log when one is due.
  std::optional<std::string> Dropped(std::string_view cursor, Clock::time_point now);

 private:
  const int64_t bus_capacity_;
  uint64_t untold_ = 0;
  std::optional<Clock::time_point> last_told_;
};

}  // namespace uploader
