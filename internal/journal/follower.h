// The journal follower: opens the journal (or the journal files of a
// directory), filters it by field matches, places the read position by the
// start rule, hands out the text of one entry after another and follows the
// end of the journal with short waits until told to stop.
//
// Threads: OpenFollower and FollowUntil run on one thread (the follow
// loop). At the end of the journal FollowUntil waits on that thread
// in poll(2), on the journal's descriptor, the stop signal's and the
// handle's wake descriptor, for at most the idle round at a time: an idle
// follower wakes once a round. CloseJournal may be called from any other
// thread, also while FollowUntil runs; it wakes such a wait. Every
// libsystemd call on the open journal is made under the handle's lock, and
// none is made after the journal was closed: a late wait returns -1 at once
// and a late read fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/common/chan.h"
#include "internal/common/error.h"
#include "internal/common/notification.h"
#include "internal/journal/cursor.h"
#include "internal/journal/entry.h"
#include "internal/journal/entry_filter.h"
#include "internal/journal/entry_sink.h"
#include "internal/journal/journal_files.h"
#include "internal/journal/sequence_gaps.h"
#include "internal/journal/unread_files.h"
#include "internal/libsystemd/functions.h"

namespace journal {

// A field match, given to libsystemd as the bytes Name "=" Value.
struct FieldMatch {
  std::string Name;
  std::string Value;
};

// Turns a gathered entry into the text that is handed out. An entry the
// filter excluded does not reach it: it is handed out with no text. An
// empty text is not handed out.
using EntryFormatter = std::function<common::Result<std::string>(const EntryRecord&)>;

struct ReaderSettings {
  int64_t Since = 0;         // ns relative to now; 0 = not set
  uint64_t NumFromTail = 0;  // 0 = not set
  std::string Cursor;        // empty = not set
  std::vector<FieldMatch> Matches;
  std::string Path;  // empty = the local journal
  // With Path empty: "" the default journal, NAME that journal namespace,
  // "*" every namespace and the default journal.
  std::string Namespace;
  // Entries skipped and fields kept.
  EntryFilter Filter;
  // The longest wait at the end of the journal before FollowUntil comes
  // round again: a watchdog watching Rounds must look less often.
  std::chrono::milliseconds IdleRound{1000};
  // At the end of the journal, a change that comes sooner than this after
  // the last one was taken up waits until then (the loop still comes
  // round each IdleRound): a trickle of entries is read, and sent, in
  // rounds rather than one by one. Zero: at once.
  std::chrono::milliseconds Gather{0};
  // Called on the follow loop's thread after a wait round in which the
  // journal did not change, once it has not changed for kQuietBeforeIdle;
  // may be empty.
  std::function<void()> OnIdle;
  // A delivery resume point: when set, it wins over the three rules above
  // and following continues with the entry after the one it names.
  std::string ResumeAfter;
  // A read that fails with "bad message" (a file being rotated or vacuumed
  // under the reader) is tried again a few times after sd_journal_process
  // picked up the change, instead of ending following.
  bool RetryBadMessage = false;
  // The text of each entry handed out; EncodeEntry unless set.
  journal::EntryFormatter EntryFormatter = EncodeEntry;
};

// The stop signal of FollowUntil.
using StopSignal = common::Notification;

// An open libsystemd journal and the lock that serialises every call on it.
class JournalHandle {
 public:
  explicit JournalHandle(libsystemd::sd_journal* j);
  ~JournalHandle();
  JournalHandle(const JournalHandle&) = delete;
  JournalHandle& operator=(const JournalHandle&) = delete;

  // Runs call(journal) under the lock; returns false without calling it
  // once the journal was closed.
  template <class F>
  bool WithJournal(F&& call) {
    std::lock_guard<std::mutex> hold(lock_);
    if (journal_ == nullptr) return false;
    call(journal_);
    return true;
  }

  // Closes the journal with close under the lock, then makes the wake
  // descriptor readable; a second close does nothing.
  void Close(libsystemd::sd_journal_close_t* close);

  // An eventfd that becomes readable when the journal is closed; -1 when
  // the system refused one.
  int WakeDescriptor() const { return wake_; }

 private:
  std::mutex lock_;
  libsystemd::sd_journal* journal_;  // nullptr once closed
  const int wake_;
};

class JournalFollower;

// Opens and positions a follower. The first failure ends the call; a
// journal opened by then is closed again.
common::Result<std::unique_ptr<JournalFollower>> OpenFollower(ReaderSettings settings);

// The realtime timestamp (µs) of the newest entry of the journal settings
// names (its Path, Namespace and Matches; the start rules and the filter
// play no part), read through
// a journal opened for the purpose and closed again; 0 when no entry
// matches. Any thread may call it.
common::Result<uint64_t> NewestEntryRealtimeUsec(const ReaderSettings& settings);

class JournalFollower {
 public:
  // Reads that fail with "bad message" are tried again this often.
  static constexpr int kBadMessageRetries = 5;
  // Descriptors kept free while libsystemd opens files, where the journal
  // has about as many files as the process may have descriptors (a
  // quarter of the limit where that is fewer).
  static constexpr int kHeadroom = 64;

  // Takes ownership of the open journal j: the follower closes it, in
  // CloseJournal or else in its destructor.
  JournalFollower(libsystemd::sd_journal* j, journal::EntryFormatter formatter, bool retry_bad_message = false,
                  EntryFilter filter = EntryFilter(),
                  std::chrono::milliseconds idle_round = std::chrono::milliseconds(1000));
  // Closes the journal if CloseJournal has not.
  ~JournalFollower();
  JournalFollower(const JournalFollower&) = delete;
  JournalFollower& operator=(const JournalFollower&) = delete;

  // Hands every entry to sink, waiting at the end of the journal until it
  // changes, until stop fires ("Timeout expired"), a read, formatting or
  // hand-over fails, or a wait reports an error. Always returns an error.
  common::Error FollowUntil(StopSignal& stop, EntrySink& sink);

  // How long the journal must have stayed unchanged before the idle hook
  // runs: a trickle keeps what it runs on at hand.
  static constexpr std::chrono::minutes kQuietBeforeIdle{1};
  // Called after a wait round in which the journal did not change, once
  // it has not changed for kQuietBeforeIdle. Set it before FollowUntil.
  void OnIdle(std::function<void()> hook) { on_idle_ = std::move(hook); }

  // The files of the journal's directories: files libsystemd leaves
  // unread are looked for there (at once, whenever the set of files
  // changes, and a second time before one is named), and with
  // track_gaps (no field matches: every entry is read) entries missing
  // between those read are named and counted. Set it before FollowUntil.
  // files was listed just before (listed_completely is what that gave).
  void WatchFiles(JournalFileIndex files, bool listed_completely, bool track_gaps);

  // Closes the journal. Fails only when sd_journal_close cannot be
  // obtained; the journal then stays open.
  common::Status CloseJournal();

  // How often FollowUntil has come round: once per entry handed to the
  // sink and once per journal wait (at least once per idle round). A count that stops moving means following
  // is stuck. Any thread may read it.
  uint64_t Rounds() const { return rounds_.load(std::memory_order_relaxed); }

  // Entries read so far (the excluded ones too). Any thread may read it.
  uint64_t EntriesRead() const { return entries_read_.load(std::memory_order_relaxed); }
  // Entries read and skipped because the filter excluded them.
  uint64_t EntriesExcluded() const { return entries_excluded_.load(std::memory_order_relaxed); }
  // Entries lost because they could not be read, by reason:
  // "malformed_field" (a datum without "="), "unreadable_data" (libsystemd
  // failed to read the entry) and "truncated" (a file shrank while it was
  // read: counted for each read that met lost pages, however many entries
  // it lost). Any thread may call it.
  std::map<std::string, uint64_t> EntriesUnreadable() const;
  // Entries of the journal never read, by reason: "deleted" (vacuumed or
  // rotated away before they were read: between a resume point and the
  // entry following went on from, or a gap in the sequence numbers) and
  // "unreadable" (libsystemd passes over them inside a damaged file). Any
  // thread may call it.
  std::map<std::string, uint64_t> EntriesLost() const;
  // The realtime timestamp (µs) of the first entry read; 0 before it.
  uint64_t OldestRealtimeUsec() const { return oldest_realtime_usec_.load(std::memory_order_relaxed); }
  // The realtime timestamp (µs) of the newest entry read (the excluded
  // ones too); 0 before the first. Any thread may read it.
  uint64_t NewestRealtimeUsec() const { return newest_realtime_usec_.load(std::memory_order_relaxed); }
  // Whether the last read found the end of the journal and no entry was
  // read since: NewestRealtimeUsec is then the journal's newest entry, as
  // far as libsystemd has told. Any thread may read it.
  bool AtEnd() const { return at_end_.load(std::memory_order_relaxed); }

 private:
  friend common::Result<std::unique_ptr<JournalFollower>> OpenFollower(ReaderSettings settings);
  JournalHandle& handle() { return handle_; }
  enum class Read { kEntry, kEndOfData, kDiscarded };
  // Steps to the next entry and gathers it into record_. An entry read
  // while its file was truncated is discarded. A failure to gather sets
  // gathering_failed_ and stays on the entry, so a retry reads it again.
  common::Result<Read> ReadEntry();
  // Formats record_ and hands it to sink.
  common::Status HandEntry(EntrySink& sink);
  // Counts an entry read: its place in the sequence, its time.
  void NoteRead(const EntryRecord& entry);
  // At the end of the journal: what files that are no longer written hold
  // beyond what was read.
  void NoteEnd();
  void CountLost(const SequenceGap& gap);
  // The entry at the read position cannot be read (cause): it is lost, not
  // the follower; logged, counted and handed over as sending nothing.
  common::Status SkipUnreadable(const common::Error& cause, EntrySink& sink);
  // Waits in poll(2) until the journal changes, stop fires, the journal is
  // closed or the idle round passes, then lets libsystemd process the change:
  // its event (SD_JOURNAL_NOP when nothing changed), or a negative value
  // when the journal is closed or a call failed. The first call only sets
  // up libsystemd's watches and gives SD_JOURNAL_INVALIDATE at once. A
  // change that comes within the gather time of the last one taken up
  // waits (the round then ends with SD_JOURNAL_NOP while it does).
  int WaitForChange(StopSignal& stop);

  JournalHandle handle_;
  journal::EntryFormatter formatter_;
  const EntryFilter filter_;
  libsystemd::sd_journal_next_t* next_ = nullptr;  // with entry_functions_, set by the first read
  EntryFunctions entry_functions_;
  EntryRecord record_;  // the entry being read; its memory is reused
  // The functions a wait calls, set by the first wait.
  struct WaitFunctions {
    libsystemd::sd_journal_get_fd_t* get_fd = nullptr;
    libsystemd::sd_journal_get_events_t* get_events = nullptr;
    libsystemd::sd_journal_get_timeout_t* get_timeout = nullptr;
    libsystemd::sd_journal_process_t* process = nullptr;
  } wait_functions_;
  bool watching_ = false;          // the journal's watches are set up (by the first wait)
  bool unwatched_ = false;         // no descriptor was free to watch the journal with
  bool keep_headroom_ = false;     // descriptors are held while libsystemd opens files
  int held_while_opening_ = 0;     // how many
  bool on_unread_entry_ = false;   // stepped onto an entry not yet gathered
  bool gathering_failed_ = false;  // the last ReadEntry failed while gathering
  const bool retry_bad_message_;
  const std::chrono::milliseconds idle_round_;
  std::function<void()> on_idle_;
  std::chrono::milliseconds gather_{0};               // ReaderSettings::Gather
  std::chrono::steady_clock::time_point taken_up_{};  // when a change was last taken up
  bool change_waits_ = false;                         // a change came and waits for its gather time
  std::optional<JournalFileIndex> files_;
  bool listed_completely_ = true;  // what files_'s last List returned
  UnreadFileReport unread_files_;
  std::optional<SequenceGaps> gaps_;
  GapLines gap_lines_;
  bool read_since_end_ = false;            // an entry was read since NoteEnd
  std::set<std::string> truncated_files_;  // named in the log once each
  std::atomic<uint64_t> rounds_{0};
  std::atomic<uint64_t> entries_read_{0};
  std::atomic<uint64_t> entries_excluded_{0};
  std::atomic<uint64_t> malformed_{0}, unreadable_{0}, truncated_{0};
  std::atomic<uint64_t> deleted_{0}, unreadable_lost_{0};
  std::atomic<uint64_t> oldest_realtime_usec_{0}, newest_realtime_usec_{0};
  std::atomic<bool> at_end_{false};
};

}  // namespace journal
