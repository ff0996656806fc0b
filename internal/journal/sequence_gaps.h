// Notices entries of the journal that were never read, by their sequence
// numbers: within one sequence-number ID (one journald, across its
// rotations), each entry's number is one more than the one before.
//
// A jump between two entries read is a gap. The entries missing are
// "unreadable" when a file still listed holds their numbers (libsystemd
// skipped them inside a damaged file) or may hold them (a file whose
// header cannot be read, say for want of permission), else "deleted"
// (their file was vacuumed or rotated away before they were read). At the end of the
// journal, a file that is no longer written, holds the last entry read of
// its ID and numbers after it is one libsystemd stopped reading inside: those
// are "unreadable" too. An entry whose number lies beyond every file of
// its ID (its own number is damaged) counts as the next one, so that it
// opens no false gap.
//
// Only meaningful when every entry is read: with field matches, libsystemd
// skips the entries that do not match, and the follower does not use it.
// Not thread-safe: used by the follow loop's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/journal/journal_files.h"

namespace journal {

struct SequenceGap {
  std::string reason;  // "deleted" or "unreadable"
  std::string seqnum_id;
  uint64_t first = 0, last = 0;  // the sequence numbers missing
  // The realtime timestamps (µs) of the entries read on either side of the
  // gap; 0 where there is none.
  uint64_t after_usec = 0, before_usec = 0;
  std::string path;  // unreadable: the file holding them; "" when not known
  uint64_t Entries() const { return last - first + 1; }
  // The log line that tells of it.
  std::string Describe() const;
};

// Logs gaps one line each, at most kLinesPerMinute lines a minute; the
// gaps beyond are summed in one line once the minute is over (at the next
// gap, or at Flush). Not thread-safe.
class GapLines {
 public:
  static constexpr int kLinesPerMinute = 10;
  using TimePoint = std::chrono::steady_clock::time_point;
  void Tell(const SequenceGap& gap, TimePoint now);
  // Sums what was held back once its minute is over.
  void Flush(TimePoint now);

 private:
  TimePoint minute_began_{};
  int lines_ = 0;                              // in the current minute
  uint64_t held_gaps_ = 0, held_entries_ = 0;  // not logged one by one
};

class SequenceGaps {
 public:
  // An entry read (its cursor and realtime timestamp); the gap before it,
  // if any. files is refreshed when the entry's number must be checked.
  std::optional<SequenceGap> Read(std::string_view cursor, uint64_t realtime_usec, JournalFileIndex& files);
  // At the end of the journal: what files that are no longer written hold
  // after the last entry read of their ID.
  std::vector<SequenceGap> AtEnd(const JournalFileIndex& files);

 private:
  struct Last {
    uint64_t seqnum = 0;
    uint64_t realtime_usec = 0;
  };
  std::map<std::string, Last, std::less<>> last_;  // by sequence-number ID
};

}  // namespace journal
