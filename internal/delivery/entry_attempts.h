// The attempts at delivering one entry: which failures are worth another
// try, when to give the entry up, and how long the next attempt may take.
//
// A status that says the broker will never take this message (the
// permanent codes below, or a message too large to send) allows
// kMaxPermanentRetries more tries and then gives the entry up: it is
// skipped so that everything after it can go. Every other status is tried
// again until it succeeds. An attempt that ran out of time doubles the time
// the next one gets, up to kTimeoutGrowthCap times the configured timeout,
// so a broker slower than the timeout is still waited for.
//
// One EntryAttempts per entry, counting all of its pieces together; not
// thread-safe.
#pragma once

#include <chrono>
#include <optional>

namespace delivery {

// The canonical status codes (as gRPC and google.rpc number them) this
// policy looks at.
enum StatusCode : int {
  kCancelled = 1,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kOutOfRange = 11,
  kUnimplemented = 12,
};

// Whether code means "this message will never be accepted".
bool IsPermanent(std::optional<int> code);

class EntryAttempts {
 public:
  static constexpr int kMaxPermanentRetries = 3;
  static constexpr int kTimeoutGrowthCap = 10;

  explicit EntryAttempts(std::chrono::nanoseconds timeout) : base_(timeout), timeout_(timeout) {}

  enum class Verdict { kRetry, kSkip };
  // A failed attempt with the status code code (nullopt: none known).
  Verdict Failed(std::optional<int> code);
  // A message the client will not send at all (over the size limit).
  Verdict Unsendable() { return Verdict::kSkip; }

  // The time the next attempt may take.
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  // Attempts that failed so far.
  int Failures() const { return failures_; }

 private:
  const std::chrono::nanoseconds base_;
  std::chrono::nanoseconds timeout_;
  int failures_ = 0;
  int permanent_failures_ = 0;
};

}  // namespace delivery
