#include "internal/journal/follower.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <thread>

#include "internal/common/descriptor_limit.h"
#include "internal/common/errno_text.h"
#include "internal/common/log.h"
#include "internal/common/quote.h"
#include "internal/common/trace.h"
#include "internal/journal/cursor.h"
#include "internal/journal/sigbus_guard.h"
#include "internal/libsystemd/errno_error.h"
#include "internal/libsystemd/loader.h"

namespace journal {
namespace {

constexpr auto kBadMessagePause = std::chrono::milliseconds(200);

// Since: the first entry at or after now + since. A moment before 1970
// is before every entry, so the seek goes to the epoch itself: the oldest
// entry comes first.
common::Status SeekSince(JournalHandle& handle, int64_t since) {
  auto seek = libsystemd::Systemd().Function(libsystemd::sd_journal_seek_realtime_usec_fn);
  if (!seek) return common::Fail(seek.error());
  __int128 now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto usec = static_cast<int64_t>((now_ns + since) / 1000);
  uint64_t target = usec < 0 ? 0 : static_cast<uint64_t>(usec);
  int r = 0;
  handle.WithJournal([&](libsystemd::sd_journal* j) { r = (*seek)(j, target); });
  if (r < 0) return libsystemd::FailWith("failed to seek to " + std::to_string(usec), r);
  return {};
}

// libsystemd refuses to skip more than INT_MAX entries in one call.
constexpr uint64_t kMaxSkip = INT_MAX;

// NumFromTail: the last count entries, or every entry when the journal
// holds no more than that.
common::Status SeekFromTail(JournalHandle& handle, uint64_t count) {
  libsystemd::LibraryLoader& lib = libsystemd::Systemd();
  auto tail = lib.Function(libsystemd::sd_journal_seek_tail_fn);
  if (!tail) return common::Fail(tail.error());
  auto skip = lib.Function(libsystemd::sd_journal_previous_skip_fn);
  if (!skip) return common::Fail(skip.error());
  auto head = lib.Function(libsystemd::sd_journal_seek_head_fn);
  if (!head) return common::Fail(head.error());
  int r = 0;
  handle.WithJournal([&](libsystemd::sd_journal* j) { r = (*tail)(j); });
  if (r < 0) return libsystemd::FailWith("failed to seek to tail of journal", r);
  uint64_t wanted = count + 1;  // wraps to 0 for the largest value
  // No journal holds INT_MAX entries, so a larger count means "from the
  // oldest entry": skipping INT_MAX then reaches the head just the same.
  handle.WithJournal([&](libsystemd::sd_journal* j) { r = (*skip)(j, std::min(wanted, kMaxSkip)); });
  if (r < 0) return libsystemd::FailWith("failed to iterate journal", r);
  if (static_cast<uint64_t>(r) != wanted) {
    handle.WithJournal([&](libsystemd::sd_journal* j) { r = (*head)(j); });
    if (r < 0) return libsystemd::FailWith("failed to seek to head of journal", r);
  }
  return {};
}

// Cursor: the entry it names, or the nearest one after it.
common::Status SeekCursor(JournalHandle& handle, const std::string& cursor) {
  auto seek = libsystemd::Systemd().Function(libsystemd::sd_journal_seek_cursor_fn);
  if (!seek) return common::Fail(seek.error());
  int r = 0;
  handle.WithJournal([&](libsystemd::sd_journal* j) { r = (*seek)(j, cursor.c_str()); });
  if (r < 0) return libsystemd::FailWith("failed to seek to cursor " + common::Quote(cursor), r);
  return {};
}

// The realtime timestamp a cursor names (what follows "t=", hexadecimal), or
// nullopt when it has none.
std::optional<uint64_t> CursorRealtime(std::string_view cursor) { return CursorNumber(cursor, "t"); }

// The cursor of the entry at the read position; "" when it has none.
std::string CursorHere(libsystemd::sd_journal* j, libsystemd::sd_journal_get_cursor_t* get_cursor) {
  char* text = nullptr;
  if ((*get_cursor)(j, &text) < 0 || text == nullptr) return "";
  std::string cursor = text;
  ::free(text);
  return cursor;
}

// A resume point: the entry after the one cursor names. Entries of other
// files (other machines' journals) may share its timestamp, and a seek to
// the cursor may land on one of them: every entry with that timestamp is
// looked at before the resume point counts as gone (vacuumed). When it is
// gone, following continues where the seek landed, and the gap is logged.
common::Status SeekResume(JournalHandle& handle, const std::string& cursor, uint64_t& lost) {
  // Entries sharing one microsecond that are looked at, at most.
  constexpr int kMaxSameTimestamp = 100000;
  libsystemd::LibraryLoader& lib = libsystemd::Systemd();
  auto next = lib.Function(libsystemd::sd_journal_next_fn);
  auto test = lib.Function(libsystemd::sd_journal_test_cursor_fn);
  auto head = lib.Function(libsystemd::sd_journal_seek_head_fn);
  auto realtime = lib.Function(libsystemd::sd_journal_get_realtime_usec_fn);
  auto seek_realtime = lib.Function(libsystemd::sd_journal_seek_realtime_usec_fn);
  auto get_cursor = lib.Function(libsystemd::sd_journal_get_cursor_fn);
  if (!get_cursor) return common::Fail(get_cursor.error());
  if (!next) return common::Fail(next.error());
  if (!test) return common::Fail(test.error());
  if (!head) return common::Fail(head.error());
  if (!realtime) return common::Fail(realtime.error());
  if (!seek_realtime) return common::Fail(seek_realtime.error());
  if (auto placed = SeekCursor(handle, cursor); !placed) return placed;
  int r = 0;
  handle.WithJournal([&](libsystemd::sd_journal* j) { r = (*next)(j); });
  if (r < 0) return libsystemd::FailWith("failed to iterate journal", r);
  if (r > 0) {
    handle.WithJournal([&](libsystemd::sd_journal* j) { r = (*test)(j, cursor.c_str()); });
    if (r < 0) return libsystemd::FailWith("failed to test cursor " + common::Quote(cursor), r);
    if (r > 0) return {};  // on the delivered entry: the next read steps past it
  }
  if (std::optional<uint64_t> stamp = CursorRealtime(cursor)) {
    handle.WithJournal([&](libsystemd::sd_journal* j) {
      r = (*seek_realtime)(j, *stamp);
      for (int looked = 0; r >= 0 && looked < kMaxSameTimestamp; ++looked) {
        uint64_t at = 0;
        if ((r = (*next)(j)) <= 0 || (r = (*realtime)(j, &at)) < 0 || at != *stamp) break;
        if ((r = (*test)(j, cursor.c_str())) != 0) break;
      }
    });
    if (r < 0) return libsystemd::FailWith("failed to seek to cursor " + common::Quote(cursor), r);
    if (r > 0) {
      uint64_t at = 0;
      handle.WithJournal([&](libsystemd::sd_journal* j) { (*realtime)(j, &at); });
      if (at == *stamp) return {};  // found among its namesakes in time
    }
  }
  // The resume point is gone: continue with the first entry not older
  // than it (the oldest entry when everything up to it was vacuumed), and
  // say so. When no entry is as new as it, it is not of this journal (a
  // state file from elsewhere, a clock that was ahead when it was saved):
  // every entry is older than it, and following starts at the oldest.
  std::optional<uint64_t> stamp = CursorRealtime(cursor);
  auto place = [&](libsystemd::sd_journal* j) { r = stamp ? (*seek_realtime)(j, *stamp) : (*head)(j); };
  uint64_t oldest = 0, landed = 0;
  std::string landed_cursor;
  handle.WithJournal([&](libsystemd::sd_journal* j) {
    r = (*head)(j);
    if (r >= 0 && (r = (*next)(j)) > 0) r = (*realtime)(j, &oldest);
    if (r >= 0) place(j);
    if (r >= 0 && (r = (*next)(j)) > 0 && (r = (*realtime)(j, &landed)) >= 0)
      landed_cursor = CursorHere(j, *get_cursor);
    if (r >= 0) landed != 0 ? place(j) : (void)(r = (*head)(j));  // back: the next read returns the entry landed on
  });
  if (r < 0) return libsystemd::FailWith("failed to seek after the resume point", r);
  std::string gone = "resume point " + common::Quote(cursor) + " is no longer in the journal";
  // What the sequence numbers tell of the entries deleted in between.
  if (std::optional<uint64_t> between = EntriesBetween(cursor, landed_cursor); between && *between > 0) {
    lost = *between;
    gone += " (" + std::to_string(lost) + " entries after it were deleted before they were read)";
  }
  if (oldest == 0) {
    common::Log(gone + ": entries after it may be lost; following from the oldest entry (the journal is empty)");
  } else if (landed == 0) {
    common::Log("resume point " + common::Quote(cursor) + " (written " +
                (stamp ? common::LocalTime(*stamp) : std::string("at a time it does not say")) +
                ") is later than every entry of the journal: it is not of this journal; following from the oldest "
                "entry (written " +
                common::LocalTime(oldest) + ")");
  } else if (landed == oldest) {
    common::Log(gone +
                ": entries after it may be lost; following from the oldest entry (the oldest entry was written " +
                common::LocalTime(oldest) + ")");
  } else {
    common::Log(gone + ": entries after it may be lost; following from the first entry after it (written " +
                common::LocalTime(landed) + ")");
  }
  return {};
}

// Places the start position by the first rule that applies; with none, the
// journal is read from its oldest entry. lost counts the entries found
// deleted after the resume point.
common::Status Seek(JournalHandle& handle, const ReaderSettings& s, uint64_t& lost) {
  if (!s.ResumeAfter.empty()) return SeekResume(handle, s.ResumeAfter, lost);
  if (s.Since != 0) return SeekSince(handle, s.Since);
  if (s.NumFromTail != 0) return SeekFromTail(handle, s.NumFromTail);
  if (!s.Cursor.empty()) return SeekCursor(handle, s.Cursor);
  return {};
}

}  // namespace

JournalHandle::JournalHandle(libsystemd::sd_journal* j)
    : journal_(j), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

JournalHandle::~JournalHandle() {
  if (wake_ >= 0) ::close(wake_);
}

void JournalHandle::Close(libsystemd::sd_journal_close_t* close) {
  std::lock_guard<std::mutex> hold(lock_);
  if (journal_ == nullptr) return;
  close(journal_);
  journal_ = nullptr;
  if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
}

JournalFollower::JournalFollower(libsystemd::sd_journal* j, journal::EntryFormatter formatter, bool retry_bad_message,
                                 EntryFilter filter, std::chrono::milliseconds idle_round)
    : handle_(j),
      formatter_(std::move(formatter)),
      filter_(std::move(filter)),
      retry_bad_message_(retry_bad_message),
      idle_round_(idle_round) {}

// A close that fails (sd_journal_close cannot be had) leaves nothing to do.
JournalFollower::~JournalFollower() { (void)CloseJournal(); }

common::Result<JournalFollower::Read> JournalFollower::ReadEntry() {
  // The functions are looked up once: a lookup by name costs as much as
  // a small part of reading an entry.
  if (next_ == nullptr) {
    auto next = libsystemd::Systemd().Function(libsystemd::sd_journal_next_fn);
    if (!next) return std::unexpected(next.error());
    auto fns = ObtainEntryFunctions();
    if (!fns) return std::unexpected(fns.error());
    next_ = *next;
    entry_functions_ = *fns;
  }
  // A fault answered by the truncation guard while stepping or gathering
  // means part of what libsystemd read was zeros.
  const uint64_t faults_before = TruncationsAnsweredOnThisThread();
  auto truncated = [&] {
    if (TruncationsAnsweredOnThisThread() == faults_before) return false;
    truncated_.fetch_add(1, std::memory_order_relaxed);
    std::string file = LastTruncatedFileOnThisThread();
    if (truncated_files_.insert(file).second) {
      common::Log("journal file " + common::Quote(file) +
                  " was truncated while it was read: the entries in its lost part are lost, and none read from it "
                  "meanwhile is published");
    }
    return true;
  };
  if (!on_unread_entry_) {
    int r = 0;
    if (!handle_.WithJournal([&](libsystemd::sd_journal* j) { r = next_(j); })) {
      return common::Fail("failed to iterate journal: the journal is closed");
    }
    if (r < 0) {
      truncated();
      return libsystemd::FailWith("failed to iterate journal", r);
    }
    if (r == 0) {
      truncated();
      return Read::kEndOfData;
    }
    // Until it is gathered: a retry reads this entry again, not the next.
    on_unread_entry_ = true;
  }

  common::trace::ScopedSpan span("journal", "read entry");
  common::Status gathered = common::Fail("failed to read entry: the journal is closed");
  bool open = handle_.WithJournal(
      [&](libsystemd::sd_journal* j) { gathered = GatherEntryInto(j, entry_functions_, filter_, record_); });
  if (truncated()) {
    // Part of what was read is zeros put in place of the lost pages: the
    // entry is not what was written, and is not handed out.
    on_unread_entry_ = false;
    return Read::kDiscarded;
  }
  if (!gathered) {
    gathering_failed_ = open;
    return std::unexpected(gathered.error());
  }
  on_unread_entry_ = false;
  entries_read_.fetch_add(1, std::memory_order_relaxed);
  if (record_.Excluded) entries_excluded_.fetch_add(1, std::memory_order_relaxed);
  NoteRead(record_);
  return Read::kEntry;
}

void JournalFollower::NoteRead(const EntryRecord& entry) {
  at_end_.store(false, std::memory_order_relaxed);
  read_since_end_ = true;
  if (oldest_realtime_usec_.load(std::memory_order_relaxed) == 0) {
    oldest_realtime_usec_.store(entry.RealtimeTimestamp, std::memory_order_relaxed);
  }
  if (entry.RealtimeTimestamp > newest_realtime_usec_.load(std::memory_order_relaxed)) {
    newest_realtime_usec_.store(entry.RealtimeTimestamp, std::memory_order_relaxed);
  }
  if (!gaps_ || entry.Cursor.empty()) return;
  if (std::optional<SequenceGap> gap = gaps_->Read(entry.Cursor, entry.RealtimeTimestamp, *files_)) CountLost(*gap);
}

void JournalFollower::NoteEnd() {
  if (gaps_ && read_since_end_) {
    for (const SequenceGap& gap : gaps_->AtEnd(*files_)) CountLost(gap);
  }
  read_since_end_ = false;
  at_end_.store(true, std::memory_order_relaxed);
  gap_lines_.Flush(std::chrono::steady_clock::now());
}

void JournalFollower::CountLost(const SequenceGap& gap) {
  (gap.reason == "deleted" ? deleted_ : unreadable_lost_).fetch_add(gap.Entries(), std::memory_order_relaxed);
  gap_lines_.Tell(gap, std::chrono::steady_clock::now());
}

std::map<std::string, uint64_t> JournalFollower::EntriesLost() const {
  return {{"deleted", deleted_.load(std::memory_order_relaxed)},
          {"unreadable", unreadable_lost_.load(std::memory_order_relaxed)}};
}

common::Status JournalFollower::SkipUnreadable(const common::Error& cause, EntrySink& sink) {
  on_unread_entry_ = false;
  gathering_failed_ = false;
  (cause.code() == kMalformedDatum ? malformed_ : unreadable_).fetch_add(1, std::memory_order_relaxed);
  common::Log(
      "skipped journal entry " +
      (record_.Cursor.empty() ? std::string("(its cursor cannot be read either)") : common::Quote(record_.Cursor)) +
      ", which cannot be read: " + cause.message());
  // Without a cursor there is no place to move a resume point to: the
  // next entry read moves it past this one.
  if (record_.Cursor.empty()) return {};
  // The entry itself is counted above; entries missing before it are a gap.
  if (gaps_) {
    if (std::optional<SequenceGap> gap = gaps_->Read(record_.Cursor, record_.RealtimeTimestamp, *files_)) {
      CountLost(*gap);
    }
  }
  return sink.Hand(
      {.text = {}, .cursor = record_.Cursor, .realtime_usec = record_.RealtimeTimestamp, .excluded = true});
}

std::map<std::string, uint64_t> JournalFollower::EntriesUnreadable() const {
  return {{"malformed_field", malformed_.load(std::memory_order_relaxed)},
          {"unreadable_data", unreadable_.load(std::memory_order_relaxed)},
          {"truncated", truncated_.load(std::memory_order_relaxed)}};
}

common::Status JournalFollower::HandEntry(EntrySink& sink) {
  HandedEntry entry{
      .text = {}, .cursor = record_.Cursor, .realtime_usec = record_.RealtimeTimestamp, .excluded = record_.Excluded};
  if (!entry.excluded) {
    auto text = formatter_(record_);
    if (!text) return std::unexpected(text.error());
    if (text->empty()) return {};
    entry.text = std::move(*text);
  }
  return sink.Hand(std::move(entry));
}

int JournalFollower::WaitForChange(StopSignal& stop) {
  if (wait_functions_.process == nullptr) {
    libsystemd::LibraryLoader& lib = libsystemd::Systemd();
    auto get_fd = lib.Function(libsystemd::sd_journal_get_fd_fn);
    auto get_events = lib.Function(libsystemd::sd_journal_get_events_fn);
    auto get_timeout = lib.Function(libsystemd::sd_journal_get_timeout_fn);
    auto process = lib.Function(libsystemd::sd_journal_process_fn);
    if (!get_fd || !get_events || !get_timeout || !process) return -1;
    wait_functions_ = {*get_fd, *get_events, *get_timeout, *process};
  }
  const WaitFunctions& fns = wait_functions_;
  int fd = -1, events = 0;
  uint64_t until_usec = UINT64_MAX;
  // Until the watches are set up, sd_journal_get_fd looks through the
  // directories and opens files too; half the headroom leaves room for
  // its own inotify descriptor.
  std::optional<common::HeldDescriptors> headroom;
  if (keep_headroom_ && (!watching_ || unwatched_)) headroom.emplace(held_while_opening_ / 2);
  if (!handle_.WithJournal([&](libsystemd::sd_journal* j) {
        if ((fd = fns.get_fd(j)) < 0) return;
        if ((events = fns.get_events(j)) < 0) return;
        if (int r = fns.get_timeout(j, &until_usec); r < 0) events = r;
      })) {
    return -1;
  }
  headroom.reset();
  if (fd == -EMFILE || fd == -ENFILE) {
    // libsystemd took every descriptor for journal files and has none
    // left to watch them with: read again every round, and look at the
    // files, which the unread-file report puts down to the limit.
    if (!unwatched_) {
      common::Log("the journal's changes cannot be watched: no descriptor is free (" + common::ErrnoText(-fd) +
                  "); reading again every " + std::to_string(idle_round_.count()) + " ms instead");
    }
    unwatched_ = true;
    pollfd watched[] = {{stop.Descriptor(), POLLIN, 0}, {handle_.WakeDescriptor(), POLLIN, 0}};
    (void)::poll(watched, std::size(watched), int(idle_round_.count()));
    return libsystemd::SD_JOURNAL_INVALIDATE;
  }
  if (fd < 0) return fd;
  if (events < 0) return events;
  unwatched_ = false;
  if (!watching_) {
    // The first sd_journal_get_fd sets up the watches and looks through the
    // directories again: a file that appeared since the journal was opened
    // is added then, with no event to tell of it. Read again before waiting.
    watching_ = true;
    return libsystemd::SD_JOURNAL_INVALIDATE;
  }
  // libsystemd's own deadline (CLOCK_MONOTONIC), when it has one, may cut
  // the round short.
  int timeout_ms = int(idle_round_.count());
  if (until_usec != UINT64_MAX) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t now_usec = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
    uint64_t left_ms = until_usec > now_usec ? (until_usec - now_usec + 999) / 1000 : 0;
    timeout_ms = int(std::min<uint64_t>(left_ms, uint64_t(timeout_ms)));
  }
  // A change waiting for its gather time is not watched for again: the
  // changes that come meanwhile are taken up together with it.
  pollfd watched[] = {{fd, short(events), 0}, {stop.Descriptor(), POLLIN, 0}, {handle_.WakeDescriptor(), POLLIN, 0}};
  const size_t first = change_waits_ ? 1 : 0;
  if (change_waits_) {
    const auto left = taken_up_ + gather_ - std::chrono::steady_clock::now();
    timeout_ms = int(std::min<int64_t>(timeout_ms, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
  {
    common::trace::ScopedSpan span("journal", change_waits_ ? "gather" : "wait");
    // Interrupted or refused, the round ends early; processing below
    // finds out whether anything changed.
    (void)::poll(watched + first, std::size(watched) - first, std::max(timeout_ms, 0));
  }
  const auto now = std::chrono::steady_clock::now();
  if ((change_waits_ || watched[0].revents != 0) && now < taken_up_ + gather_) {
    change_waits_ = true;
    return libsystemd::SD_JOURNAL_NOP;
  }
  change_waits_ = false;
  int r = -1;
  if (keep_headroom_) headroom.emplace(held_while_opening_);
  handle_.WithJournal([&](libsystemd::sd_journal* j) { r = fns.process(j); });
  headroom.reset();
  if (r == libsystemd::SD_JOURNAL_APPEND || r == libsystemd::SD_JOURNAL_INVALIDATE) taken_up_ = now;
  return r;
}

common::Error JournalFollower::FollowUntil(StopSignal& stop, EntrySink& sink) {
  int bad_messages = 0;  // in a row
  while (true) {
    rounds_.fetch_add(1, std::memory_order_relaxed);
    auto read = ReadEntry();
    if (!read && retry_bad_message_ && read.error().code() == EBADMSG && bad_messages < kBadMessageRetries) {
      ++bad_messages;
      common::Log(read.error().message() + ": trying again after processing the journal's changes (" +
                  std::to_string(bad_messages) + " of " + std::to_string(kBadMessageRetries) + ")");
      if (auto process = libsystemd::Systemd().Function(libsystemd::sd_journal_process_fn)) {
        handle_.WithJournal([&](libsystemd::sd_journal* j) { (void)(**process)(j); });  // its event is not needed
      }
      for (int step = 0; step < 10; ++step) {
        if (stop.HasBeenNotified()) return common::Error("Timeout expired");
        std::this_thread::sleep_for(kBadMessagePause / 10);
      }
      continue;
    }
    bad_messages = 0;
    if (!read && gathering_failed_) {
      if (auto handed = SkipUnreadable(read.error(), sink); !handed) return handed.error();
      continue;
    }
    if (!read) return read.error();
    if (stop.HasBeenNotified()) return common::Error("Timeout expired");
    if (*read == Read::kEntry) {
      if (auto handed = HandEntry(sink); !handed) return handed.error();
      continue;
    }
    if (*read == Read::kDiscarded) continue;
    NoteEnd();
    sink.CaughtUp();
    while (true) {
      if (stop.HasBeenNotified()) return common::Error("Timeout expired");
      int event = WaitForChange(stop);
      if (stop.HasBeenNotified()) return common::Error("Timeout expired");
      rounds_.fetch_add(1, std::memory_order_relaxed);
      if (files_ && event == libsystemd::SD_JOURNAL_INVALIDATE) listed_completely_ = files_->List();
      if (files_ && (event == libsystemd::SD_JOURNAL_INVALIDATE || unread_files_.Waiting())) {
        unread_files_.Look(*files_, listed_completely_, std::chrono::steady_clock::now());
      }
      if (event == libsystemd::SD_JOURNAL_NOP) {
        if (on_idle_ && std::chrono::steady_clock::now() - taken_up_ >= kQuietBeforeIdle) on_idle_();
        continue;
      }
      if (event == libsystemd::SD_JOURNAL_APPEND || event == libsystemd::SD_JOURNAL_INVALIDATE) break;
      if (event < 0) return common::Error("received error event: " + std::to_string(event));
      common::Log("received unknown event: " + std::to_string(event));
    }
  }
}

void JournalFollower::WatchFiles(JournalFileIndex files, bool listed_completely, bool track_gaps) {
  files_.emplace(std::move(files));
  listed_completely_ = listed_completely;
  unread_files_.Look(*files_, listed_completely_, std::chrono::steady_clock::now());
  if (track_gaps) gaps_.emplace();
}

common::Status JournalFollower::CloseJournal() {
  auto close = libsystemd::Systemd().Function(libsystemd::sd_journal_close_fn);
  if (!close) return common::Fail(close.error());
  handle_.Close(*close);
  return {};
}

namespace {

// Closes an open journal that no follower took over.
struct JournalCloser {
  libsystemd::sd_journal_close_t* close;
  void operator()(libsystemd::sd_journal* j) const { close(j); }
};
using OwnedJournal = std::unique_ptr<libsystemd::sd_journal, JournalCloser>;

// Opens the journal settings names and adds its matches.
common::Result<OwnedJournal> OpenMatching(const ReaderSettings& settings) {
  libsystemd::LibraryLoader& lib = libsystemd::Systemd();
  auto close = lib.Function(libsystemd::sd_journal_close_fn);
  if (!close) return std::unexpected(close.error());
  libsystemd::sd_journal* j = nullptr;
  if (!settings.Path.empty()) {
    auto open = lib.Function(libsystemd::sd_journal_open_directory_fn);
    if (!open) return std::unexpected(open.error());
    if (int r = (*open)(&j, settings.Path.c_str(), 0); r < 0) {
      return libsystemd::FailWith("failed to open journal in directory " + common::Quote(settings.Path), r);
    }
  } else if (!settings.Namespace.empty()) {
    auto open = lib.Function(libsystemd::sd_journal_open_namespace_fn);
    if (!open) return std::unexpected(open.error());
    const bool every = settings.Namespace == "*";
    int flags = libsystemd::SD_JOURNAL_LOCAL_ONLY;
    if (every) flags |= libsystemd::SD_JOURNAL_ALL_NAMESPACES | libsystemd::SD_JOURNAL_INCLUDE_DEFAULT_NAMESPACE;
    if (int r = (*open)(&j, every ? nullptr : settings.Namespace.c_str(), flags); r < 0) {
      return libsystemd::FailWith(every ? std::string("failed to open every journal namespace")
                                        : "failed to open journal namespace " + common::Quote(settings.Namespace),
                                  r);
    }
  } else {
    auto open = lib.Function(libsystemd::sd_journal_open_fn);
    if (!open) return std::unexpected(open.error());
    if (int r = (*open)(&j, libsystemd::SD_JOURNAL_LOCAL_ONLY); r < 0)
      return libsystemd::FailWith("failed to open journal", r);
  }
  OwnedJournal journal(j, JournalCloser{*close});
  if (settings.Matches.empty()) return journal;
  auto add = lib.Function(libsystemd::sd_journal_add_match_fn);
  if (!add) return std::unexpected(add.error());
  for (const auto& match : settings.Matches) {
    std::string datum = match.Name + "=" + match.Value;
    if (int r = (*add)(journal.get(), datum.data(), datum.size()); r < 0)
      return libsystemd::FailWith("failed to add match", r);
  }
  return journal;
}

}  // namespace

common::Result<std::unique_ptr<JournalFollower>> OpenFollower(ReaderSettings settings) {
  // Made first, so that its reserve descriptor is taken before libsystemd
  // may take every other one.
  JournalFileIndex files(JournalDirectories(settings.Path, settings.Namespace));
  // With about as many journal files as descriptors allowed, libsystemd
  // would take every one: some are held while it opens files, so that the
  // broker's connection and the rest still get theirs.
  const bool listed_completely = files.List();
  const uint64_t limit = common::SoftDescriptorLimit();
  const int held = int(std::min<uint64_t>(JournalFollower::kHeadroom, limit / 4));
  const bool keep_headroom = limit != 0 && files.Files().size() + 2 * JournalFollower::kHeadroom >= limit;
  std::optional<common::HeldDescriptors> headroom;
  if (keep_headroom) headroom.emplace(held);
  auto journal = OpenMatching(settings);
  headroom.reset();
  if (!journal) return std::unexpected(journal.error());
  auto follower =
      std::make_unique<JournalFollower>(journal->release(), std::move(settings.EntryFormatter),
                                        settings.RetryBadMessage, std::move(settings.Filter), settings.IdleRound);
  follower->OnIdle(std::move(settings.OnIdle));
  follower->gather_ = settings.Gather;
  follower->keep_headroom_ = keep_headroom;
  follower->held_while_opening_ = held;
  if (keep_headroom) follower->unread_files_.KeepsFree(size_t(held));
  follower->WatchFiles(std::move(files), listed_completely, settings.Matches.empty());
  uint64_t lost = 0;
  auto placed = Seek(follower->handle(), settings, lost);
  follower->deleted_.store(lost, std::memory_order_relaxed);
  if (!placed) {
    (void)follower->CloseJournal();  // the seek's failure is the one to report
    return std::unexpected(placed.error());
  }
  return follower;
}

common::Result<uint64_t> NewestEntryRealtimeUsec(const ReaderSettings& settings) {
  libsystemd::LibraryLoader& lib = libsystemd::Systemd();
  auto seek_tail = lib.Function(libsystemd::sd_journal_seek_tail_fn);
  if (!seek_tail) return std::unexpected(seek_tail.error());
  auto previous = lib.Function(libsystemd::sd_journal_previous_skip_fn);
  if (!previous) return std::unexpected(previous.error());
  auto realtime = lib.Function(libsystemd::sd_journal_get_realtime_usec_fn);
  if (!realtime) return std::unexpected(realtime.error());
  auto journal = OpenMatching(settings);
  if (!journal) return std::unexpected(journal.error());
  if (int r = (*seek_tail)(journal->get()); r < 0) return libsystemd::FailWith("failed to seek to tail of journal", r);
  int stepped = (*previous)(journal->get(), 1);
  if (stepped < 0) return libsystemd::FailWith("failed to iterate journal", stepped);
  if (stepped == 0) return 0;
  uint64_t usec = 0;
  if (int r = (*realtime)(journal->get(), &usec); r < 0)
    return libsystemd::FailWith("failed to get realtime timestamp", r);
  return usec;
}

}  // namespace journal
