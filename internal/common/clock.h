// A source of steady time, and timed waits on it, passed in where time
// decides behaviour so that tests can drive it by hand.
//
// SteadyClock() is the process's monotonic clock. Implementations are
// thread-safe; a Clock must outlive everything given a reference to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace common {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A deadline that never comes: the wait ends only when woken.
  static constexpr TimePoint kNever = TimePoint::max();

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // The time of day, for timestamps shown to people and metrics.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Waits on wake, with hold's mutex let go meanwhile, until it is notified
  // or until deadline has come on this clock. Returns whether the deadline
  // has come. Wakes may be spurious: callers test their condition again.
  virtual bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& hold,
                         TimePoint deadline) const = 0;
  // Wakes every wait on wake; call it with the waiters' mutex held. Going
  // through the clock lets a hand-driven one know they are awake.
  virtual void Wake(std::condition_variable& wake) const { wake.notify_all(); }
};

// std::chrono::steady_clock behind the Clock interface.
Clock& SteadyClock();

// Nanoseconds since the Unix epoch at a time of day: the form the
// counters and metrics keep wall-clock times in.
inline int64_t UnixNanoseconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Sleeps for duration in steps of at most step, giving up as soon as
// give_up() holds; returns whether the whole duration passed.
bool SleepUnless(std::chrono::milliseconds duration, const std::function<bool()>& give_up,
                 std::chrono::milliseconds step = std::chrono::milliseconds(100));

}  // namespace common
