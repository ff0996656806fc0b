/*
 * Moves the next free slot on by one interval for each paced send.
 */
#include "internal/delivery/pacer.h"

#include <algorithm>

namespace delivery {

common::Clock::TimePoint Pacer::Reserve(common::Clock::TimePoint now) {
  if (rate_ <= 0) return now;
  common::Clock::TimePoint slot = std::max(next_slot_, now);
  // A rate of 4 gives 250 ms.
  next_slot_ = slot + std::chrono::nanoseconds(1'000'000'000 / rate_);
  return slot;
}

}  // namespace delivery
