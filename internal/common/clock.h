// A source of steady time, passed in where time decides behaviour so that
// tests can drive it by hand.
//
// SteadyClock() is the process's monotonic clock. Implementations are
// thread-safe; a Clock must outlive everything given a reference to it.
#pragma once

#include <chrono>

namespace common {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// std::chrono::steady_clock behind the Clock interface.
Clock& SteadyClock();

}  // namespace common
