// Tells of journal files that libsystemd leaves unread: it skips a file it
// cannot open (truncated, a damaged header, no descriptor left) without a
// word, and its entries would be missing in silence.
//
// Look compares the files listed in the followed directories with the
// files this process holds open, by identity (device, inode, birth time: a directory
// reached through a symbolic link, or named by a relative path, is the
// same directory). A file is judged at a second look, at least
// kSecondLookAfter after it was first seen not open, so that libsystemd
// has had its chance to open a file that was still being created. A file
// still not open then gets one log line; a file that was open and later is
// not is judged again, and may be named again. When the process holds
// (nearly) every descriptor its limit allows, the files not open are
// named in one line that says so, with the limit and their count, at
// once. The descriptors are looked at in the first look, and later only
// while a file waits for its second look.
//
// An empty file holds no entry and is not named.
//
// Call Look when the journal was opened, whenever libsystemd says the set
// of files changed (after listing them again), and after other wait
// rounds while Waiting(). Used by the follow loop's thread only.
#pragma once

#include <chrono>
#include <map>
#include <set>

#include "internal/journal/journal_files.h"

namespace journal {

class UnreadFileReport {
 public:
  static constexpr std::chrono::milliseconds kSecondLookAfter{1000};
  using TimePoint = std::chrono::steady_clock::time_point;

  // listed_completely is what the index's last List returned.
  void Look(JournalFileIndex& index, bool listed_completely, TimePoint now);
  // Some file waits for its second look.
  bool Waiting() const { return !first_seen_closed_.empty(); }
  // Descriptors the follower keeps free from libsystemd: files left
  // unread while only those are free are left for lack of descriptors.
  void KeepsFree(size_t headroom) { headroom_ = headroom; }

 private:
  // Descriptors in use within this many of the limit count as all of them.
  static constexpr size_t kDescriptorSlack = 16;

  std::set<FileIdentity> open_;                          // open at the last look at descriptors
  std::map<FileIdentity, TimePoint> first_seen_closed_;  // waiting for the second look
  std::set<FileIdentity> reported_;
  bool short_of_descriptors_ = false;  // the line saying so was logged, and still holds
  bool looked_at_descriptors_ = false;
  size_t headroom_ = 0;
};

}  // namespace journal
