// Whether the broker is taking publishes, as the delivery pipeline sees
// it, and when to ask it again.
//
// Open while publishes succeed. A failure that does not single out its
// entry (the broker or the way to it is away, overloaded, refusing this
// client, or refusing every entry) closes it: nothing new is sent, and one
// probe goes at ProbeAt(), after a back-off that grows from kFirstProbe to
// kProbeCap, each wait drawn between half and all of it so that a fleet
// that failed together does not ask again together. The probe's success
// opens the gate again; its failure sets the next probe's time.
//
// Not thread-safe: the delivery pipeline keeps it under its lock. Times
// are those of the pipeline's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/common/clock.h"
#include "internal/delivery/backoff.h"

namespace delivery {

class OutageGate {
 public:
  static constexpr std::chrono::milliseconds kFirstProbe{100};
  // Kept short enough that a broker back after an outage of any length is
  // probed within a few seconds.
  static constexpr std::chrono::seconds kProbeCap{5};
  // The longest time between two reports of an outage that lasts.
  static constexpr std::chrono::minutes kReportEvery{1};

  explicit OutageGate(uint32_t seed) : seed_(seed), backoff_(seed, kFirstProbe, kProbeCap) {}

  bool Closed() const { return closed_; }
  // A failure that closes the gate, or keeps it closed; error is its text.
  // Returns true when it closed the gate just now.
  bool Failed(common::Clock::TimePoint now, const std::string& error);
  // While closed, a failure of a call that was out before the gate closed:
  // counted and remembered, the probe's time unchanged.
  void Noted(const std::string& error) {
    ++attempts_;
    last_error_ = error;
  }
  // When the next probe may go (while closed).
  common::Clock::TimePoint ProbeAt() const { return probe_at_; }
  // A probe succeeded: opens the gate; returns how long it was closed.
  std::chrono::nanoseconds Opened(common::Clock::TimePoint now);

  // While closed: since when, the failed attempts so far, the last error.
  common::Clock::TimePoint ClosedSince() const { return closed_since_; }
  uint64_t Attempts() const { return attempts_; }
  const std::string& LastError() const { return last_error_; }
  // While closed: whether a report of the outage is due now (kReportEvery
  // after the last one, or after the closing); marks it made.
  bool ReportDue(common::Clock::TimePoint now);
  // When the next report is due; Clock::kNever while open.
  common::Clock::TimePoint NextReportAt() const {
    return closed_ ? reported_at_ + kReportEvery : common::Clock::kNever;
  }

 private:
  uint32_t seed_;
  Backoff backoff_;
  bool closed_ = false;
  common::Clock::TimePoint closed_since_{};
  common::Clock::TimePoint probe_at_{};
  common::Clock::TimePoint reported_at_{};
  uint64_t attempts_ = 0;
  std::string last_error_;
};

// "1.5 s", "3 min 20 s": a duration for log lines.
std::string DurationText(std::chrono::nanoseconds duration);

}  // namespace delivery
