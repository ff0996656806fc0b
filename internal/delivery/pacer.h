// Spreads sends evenly over time: at most `rate` a second, one slot after
// another, never bunched to catch up after a quiet spell.
//
// Reserve(now) hands out the next free slot; the caller waits until then
// and sends. A rate of 0 or less means no pace: every slot is now. Not
// thread-safe: its owner keeps it under a lock.
#pragma once

#include <cstdint>

#include "internal/common/clock.h"

namespace delivery {

class Pacer {
 public:
  explicit Pacer(int64_t rate) : rate_(rate) {}

  // The moment the next send may go, at now or later; that slot is taken.
  common::Clock::TimePoint Reserve(common::Clock::TimePoint now);

 private:
  const int64_t rate_;
  common::Clock::TimePoint next_slot_{};
};

}  // namespace delivery
