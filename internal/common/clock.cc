/*
 * Implements the clock on the standard steady and system clocks, and a sleep that polls a
 * condition between short steps.
 */
#include "internal/common/clock.h"

#include <algorithm>
#include <thread>

namespace common {
namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& hold, TimePoint deadline) const override {
    // kNever is the largest time point, so it takes the untimed wait and never counts as reached.
    if (deadline == kNever) {
      wake.wait(hold);
      return false;
    }
    // A notification can arrive just as the deadline passes, so the time is checked even without a
    // timeout.
    return wake.wait_until(hold, deadline) == std::cv_status::timeout || Now() >= deadline;
  }
};

}  // namespace

Clock& SteadyClock() {
  static Steady clock;
  return clock;
}

bool SleepUnless(std::chrono::milliseconds duration, const std::function<bool()>& give_up,
                 std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (true) {
    // Checked before the time, so giving up wins even when the duration is zero or has just ended.
    if (give_up()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    // For 250 ms in steps of 100, the sleeps are about 100, 100 and 50.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, step));
  }
}

}  // namespace common
