// The wait between attempts at one message: capped exponential back-off
// with jitter. The ceiling starts at `first` and doubles after every wait
// up to `cap`; each wait is drawn evenly between half the ceiling and all
// of it, so publishers that failed together do not retry together.
//
// One Backoff per message being retried; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace delivery {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kCap{2000};

  explicit Backoff(uint32_t seed, std::chrono::nanoseconds first = kFirst, std::chrono::nanoseconds cap = kCap);

  // The wait before the next attempt; raises the ceiling for the one after.
  std::chrono::nanoseconds Next();
  // The ceiling the next wait is drawn under.
  std::chrono::nanoseconds Ceiling() const { return ceiling_; }

 private:
  std::chrono::nanoseconds cap_;
  std::chrono::nanoseconds ceiling_;
  std::minstd_rand random_;
};

}  // namespace delivery
