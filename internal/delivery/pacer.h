// Spreads sends evenly over time: at most `rate` a second, one slot after
// another, never bunched to catch up after a quiet spell.
//
// Reserve() hands out the next free slot; the caller waits until then and
// sends. A rate of 0 or less means no pace: every slot is now. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

#include "internal/common/clock.h"

namespace delivery {

class Pacer {
 public:
  Pacer(int64_t rate, const common::Clock& clock);

  // The moment the next send may go; that slot is taken.
  common::Clock::TimePoint Reserve();

 private:
  const int64_t rate_;
  const common::Clock& clock_;
  std::mutex lock_;
  common::Clock::TimePoint next_slot_;  // guarded by lock_
};

}  // namespace delivery
