/*
 * Counts each failed attempt, and compares only the permanent ones with the retry limit to choose
 * the verdict.
 */
#include "internal/delivery/entry_attempts.h"

namespace delivery {

bool IsPermanent(std::optional<int> code) {
  if (!code) return false;
  switch (*code) {
    case kInvalidArgument:
    case kFailedPrecondition:
    case kOutOfRange:
    case kUnimplemented: return true;
    default: return false;
  }
}

EntryAttempts::Verdict EntryAttempts::Failed(std::optional<int> code) {
  ++failures_;
  if (!IsPermanent(code)) return Verdict::kRetry;
  // The fourth permanent failure gives up, as 4 > 3.
  return ++permanent_failures_ > kMaxPermanentRetries ? Verdict::kGiveUp : Verdict::kRetry;
}

}  // namespace delivery
