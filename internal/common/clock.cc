#include "internal/common/clock.h"

namespace common {
namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& hold, TimePoint deadline) const override {
    if (deadline == kNever) {
      wake.wait(hold);
      return false;
    }
    return wake.wait_until(hold, deadline) == std::cv_status::timeout || Now() >= deadline;
  }
};

}  // namespace

Clock& SteadyClock() {
  static Steady clock;
  return clock;
}

}  // namespace common
