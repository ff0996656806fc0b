// Giving back, when the process has gone idle, the memory that only its
// busy times used: the free memory its heaps keep (ReleaseFreeHeap) and
// the code pages that ran once (ReleaseCodePages).
#pragma once

#include <chrono>
#include <mutex>

namespace common {

// Releases both at most once per period: for a hook that runs whenever the
// process has gone idle. Thread-safe.
class IdleReleaser {
 public:
  explicit IdleReleaser(std::chrono::steady_clock::duration period) : period_(period) {}
  void operator()();

 private:
  const std::chrono::steady_clock::duration period_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point last_{};  // guarded by lock_
};

}  // namespace common
