// The attempts at delivering one entry that the broker refused for good.
//
// A status that says the broker will never take this message (the
// permanent codes below) allows kMaxPermanentRetries more tries; after
// them the entry is given up, unless the broker is refusing everything
// (the delivery pipeline decides that). Every other status says nothing
// about the entry itself: it counts as an attempt here, never towards
// giving up.
//
// One EntryAttempts per entry, counting all of its pieces together; not
// thread-safe.
#pragma once

#include <optional>

namespace delivery {

// The canonical status codes (as gRPC and google.rpc number them) the
// delivery mode looks at.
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

  enum class Verdict { kRetry, kGiveUp };
  // A failed attempt with the status code code (nullopt: none known).
  Verdict Failed(std::optional<int> code);
  // One more refusal for good gives the entry up (the broker was found to
  // refuse every entry and takes entries again: one more try tells).
  void LastChance() { permanent_failures_ = kMaxPermanentRetries; }

  // Attempts that failed so far.
  int Failures() const { return failures_; }

 private:
  int failures_ = 0;
  int permanent_failures_ = 0;
};

}  // namespace delivery
