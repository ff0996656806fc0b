// Turns acknowledgements that arrive in any order into the resume point:
// the newest entry that, with every entry before it, was acknowledged.
//
// Entries are numbered 0, 1, 2, ... in the order they were read. Each is
// acknowledged once, by whichever publisher carried it, in any order; an
// entry acknowledged ahead of an older one that is still in flight waits
// here until the gap closes. Not thread-safe: its owner keeps it under
// a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace delivery {

// An entry the resume point can name.
struct EntryMark {
  std::string cursor;
  uint64_t realtime_usec = 0;
};

class AcknowledgementOrder {
 public:
  // Entry `sequence` has been acknowledged in full. Returns the entries
  // acknowledged ahead of the oldest one still unacknowledged, as
  // WaitingAhead would.
  size_t Acknowledge(uint64_t sequence, EntryMark entry);

  // The resume point if it moved since the last call; nullopt otherwise.
  std::optional<EntryMark> TakeChanged();
  // Whether TakeChanged would give one.
  bool Changed() const { return changed_; }
  // Marks the resume point as moved again (its save failed), unless it has
  // moved since.
  void Unsaved();

  // Whether any entry has become the resume point.
  bool HasResumePoint() const { return resume_point_.has_value(); }
  // Realtime of the resume point's entry; 0 before the first.
  uint64_t ResumeRealtimeUsec() const;
  // Entries acknowledged ahead of the oldest one still unacknowledged.
  size_t WaitingAhead() const;

 private:
  uint64_t next_unacknowledged_ = 0;
  std::map<uint64_t, EntryMark> ahead_;  // by sequence
  std::optional<EntryMark> resume_point_;
  bool changed_ = false;
};

}  // namespace delivery
