/*
 * Draws each jittered wait under the current ceiling, and only then raises it.
 */
#include "internal/delivery/backoff.h"

#include <algorithm>

namespace delivery {

Backoff::Backoff(uint32_t seed, std::chrono::nanoseconds first, std::chrono::nanoseconds cap)
    : cap_(cap), ceiling_(std::min(first, cap)), random_(seed) {}

std::chrono::nanoseconds Backoff::Next() {
  std::chrono::nanoseconds wait(
      std::uniform_int_distribution<int64_t>(ceiling_.count() / 2, ceiling_.count())(random_));
  // With the defaults the ceilings run 100, 200, 400, 800, 1600, then 2000 ms.
  ceiling_ = std::min<std::chrono::nanoseconds>(ceiling_ * 2, cap_);
  return wait;
}

}  // namespace delivery
