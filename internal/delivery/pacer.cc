#include "internal/delivery/pacer.h"

#include <algorithm>

namespace delivery {

Pacer::Pacer(int64_t rate, const common::Clock& clock) : rate_(rate), clock_(clock), next_slot_(clock.Now()) {}

common::Clock::TimePoint Pacer::Reserve() {
  common::Clock::TimePoint now = clock_.Now();
  if (rate_ <= 0) return now;
  std::lock_guard<std::mutex> hold(lock_);
  common::Clock::TimePoint slot = std::max(next_slot_, now);
  next_slot_ = slot + std::chrono::nanoseconds(1'000'000'000 / rate_);
  return slot;
}

}  // namespace delivery
