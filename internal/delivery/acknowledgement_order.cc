/*
 * Folds acknowledgements into one resume point: one that comes early waits in a map until the gap
 * before it closes, and the moved point is then handed out once.
 */
#include "internal/delivery/acknowledgement_order.h"

namespace delivery {

size_t AcknowledgementOrder::Acknowledge(uint64_t sequence, EntryMark entry) {
  if (sequence < next_unacknowledged_) return ahead_.size();  // already counted
  if (sequence == next_unacknowledged_) {
    // In order, the common case: no stop in the map.
    resume_point_ = std::move(entry);
    changed_ = true;
    ++next_unacknowledged_;
  } else {
    ahead_.insert_or_assign(sequence, std::move(entry));
  }
  // With 1 and 2 waiting, acknowledging 0 runs this twice: entry 2 becomes the resume point and
  // the map empties.
  while (!ahead_.empty() && ahead_.begin()->first == next_unacknowledged_) {
    resume_point_ = std::move(ahead_.begin()->second);
    changed_ = true;
    ahead_.erase(ahead_.begin());
    ++next_unacknowledged_;
  }
  return ahead_.size();
}

std::optional<EntryMark> AcknowledgementOrder::TakeChanged() {
  if (!changed_) return std::nullopt;
  // Only the flag is cleared; the mark stays, so Unsaved can offer it again.
  changed_ = false;
  return resume_point_;
}

void AcknowledgementOrder::Unsaved() { changed_ = true; }

uint64_t AcknowledgementOrder::ResumeRealtimeUsec() const { return resume_point_ ? resume_point_->realtime_usec : 0; }

size_t AcknowledgementOrder::WaitingAhead() const { return ahead_.size(); }

}  // namespace delivery
