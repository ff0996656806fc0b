// A Clock that moves only when a test says so. Thread-safe.
#pragma once

#include <atomic>

#include "internal/common/clock.h"

namespace testsupport {

class ManualClock final : public common::Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_ns_.load())); }
  void Advance(std::chrono::nanoseconds by) { now_ns_.fetch_add(by.count()); }

 private:
  std::atomic<int64_t> now_ns_{1'000'000'000};
};

}  // namespace testsupport
