// Turns acknowledgements that arrive in any order into the resume point:
// the newest entry that, with every entry before it, was acknowledged.
//
// Entries are numbered 0, 1, 2, ... in the order they were read. Each is
// acknowledged once, by whichever publisher carried it, in any order; an
// entry acknowledged ahead of an older one that is still in flight waits
// here until the gap closes. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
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
  // Marks the resume point as moved again (its save failed), unless it has
  // moved since.
  void Unsaved();

  // Realtime of the resume point's entry; 0 before the first.
  uint64_t ResumeRealtimeUsec();
  // Entries acknowledged ahead of the oldest one still unacknowledged.
  size_t WaitingAhead();

 private:
  std::mutex lock_;
  uint64_t next_unacknowledged_ = 0;       // guarded by lock_
  std::map<uint64_t, EntryMark> ahead_;    // by sequence; guarded
  std::optional<EntryMark> resume_point_;  // guarded
  bool changed_ = false;                   // guarded
};

}  // namespace delivery
