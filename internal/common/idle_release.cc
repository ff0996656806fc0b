#include "internal/common/idle_release.h"

#include "internal/common/code_pages.h"
#include "internal/common/heap.h"

namespace common {

void IdleReleaser::operator()() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < period_) return;
    last_ = now;
  }
  ReleaseFreeHeap();
  (void)ReleaseCodePages();  // how much it released matters to no one here
}

}  // namespace common
