// How long one publish may take: the configured timeout, grown after a
// publish ran out of time so that a broker slower than the timeout is
// still waited for, and back to the timeout once a publish is answered
// within it. One for the whole pipeline, so the grown deadline applies to
// the publishes that follow, not only to the entry that timed out.
//
// Not thread-safe: the delivery pipeline keeps it under its lock.
#pragma once

#include <algorithm>
#include <chrono>

namespace delivery {

class CallDeadline {
 public:
  // The deadline grows to at most this many times the timeout, and no
  // further than kLongest (or the timeout, when that is longer): a path
  // that silently drops everything must show within a minute.
  static constexpr int kGrowthCap = 10;
  static constexpr std::chrono::seconds kLongest{60};

  explicit CallDeadline(std::chrono::nanoseconds timeout)
      : base_(timeout),
        cap_(std::max(timeout, std::min<std::chrono::nanoseconds>(timeout * kGrowthCap, kLongest))),
        current_(timeout) {}

  // The time the next publish may take.
  std::chrono::nanoseconds Current() const { return current_; }
  // A publish ran out of time: the next ones get twice as long, up to the cap.
  void TimedOut() { current_ = std::min(current_ * 2, cap_); }
  // A publish was answered after took: within the timeout, the deadline is
  // the timeout again.
  void Answered(std::chrono::nanoseconds took) {
    if (took < base_) current_ = base_;
  }

 private:
  const std::chrono::nanoseconds base_;
  const std::chrono::nanoseconds cap_;
  std::chrono::nanoseconds current_;
};

}  // namespace delivery
