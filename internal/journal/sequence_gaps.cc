#include "internal/journal/sequence_gaps.h"

#include <algorithm>

#include "internal/common/log.h"
#include "internal/common/quote.h"
#include "internal/journal/cursor.h"

namespace journal {
namespace {

// The highest sequence number a listed file of seqnum_id holds; 0 when no
// file of it is listed.
uint64_t HighestListed(const JournalFileIndex& files, std::string_view seqnum_id) {
  uint64_t highest = 0;
  for (const JournalFile& file : files.Files()) {
    if (file.header && file.header->seqnum_id == seqnum_id) highest = std::max(highest, file.header->tail_seqnum);
  }
  return highest;
}

// Whether a file that is not empty and still there has a header that
// cannot be read: it may hold any number. (A file deleted while it was
// listed has no header either.)
bool SomeFileUnknown(const JournalFileIndex& files) {
  return std::any_of(files.Files().begin(), files.Files().end(),
                     [&](const JournalFile& file) { return file.bytes > 0 && !file.header && files.StillThere(file); });
}

// A listed file of seqnum_id that holds seqnum; nullptr when none does.
const JournalFile* Holding(const JournalFileIndex& files, std::string_view seqnum_id, uint64_t seqnum) {
  for (const JournalFile& file : files.Files()) {
    const auto& h = file.header;
    if (h && h->seqnum_id == seqnum_id && h->entries > 0 && h->head_seqnum <= seqnum && seqnum <= h->tail_seqnum)
      return &file;
  }
  return nullptr;
}

}  // namespace

std::string SequenceGap::Describe() const {
  std::string count = std::to_string(Entries()) + (Entries() == 1 ? " journal entry" : " journal entries");
  std::string numbers =
      "sequence number" +
      (first == last ? " " + std::to_string(first) : "s " + std::to_string(first) + " to " + std::to_string(last));
  std::string span;
  if (after_usec != 0 && before_usec != 0) {
    span = ", written between " + common::LocalTime(after_usec) + " and " + common::LocalTime(before_usec);
  } else if (after_usec != 0) {
    span = ", written after " + common::LocalTime(after_usec);
  }
  if (reason == "deleted") {
    return count + " deleted before they were read (" + numbers + " of journal " + seqnum_id + span +
           "): they are not shipped";
  }
  if (path.empty()) {
    return count + " cannot be read (" + numbers + " of journal " + seqnum_id + span +
           "): they are in a journal file that is not read; they are not shipped";
  }
  return count + " of journal file " + common::Quote(path) + " cannot be read (" + numbers + span +
         "): libsystemd passes over them, the file is damaged; they are not shipped";
}

void GapLines::Tell(const SequenceGap& gap, TimePoint now) {
  Flush(now);
  if (now - minute_began_ >= std::chrono::minutes(1)) {
    minute_began_ = now;
    lines_ = 0;
  }
  if (lines_ < kLinesPerMinute) {
    ++lines_;
    common::Log(gap.Describe());
    return;
  }
  ++held_gaps_;
  held_entries_ += gap.Entries();
}

void GapLines::Flush(TimePoint now) {
  if (held_gaps_ == 0 || now - minute_began_ < std::chrono::minutes(1)) return;
  common::Log(std::to_string(held_entries_) + " more journal entries were never read, in " +
              std::to_string(held_gaps_) + " more gaps of the sequence numbers in the last minute (" +
              std::to_string(kLinesPerMinute) +
              " lines a minute at most); kelm_bot_journal_entries_lost_total counts them all");
  held_gaps_ = held_entries_ = 0;
  minute_began_ = now;
  lines_ = 0;
}

std::optional<SequenceGap> SequenceGaps::Read(std::string_view cursor, uint64_t realtime_usec,
                                              JournalFileIndex& files) {
  std::optional<std::string_view> id = CursorValue(cursor, "s");
  std::optional<uint64_t> seqnum = CursorNumber(cursor, "i");
  if (!id || !seqnum) return std::nullopt;
  auto known = last_.find(*id);
  if (known == last_.end()) {
    last_.emplace(std::string(*id), Last{*seqnum, realtime_usec});
    return std::nullopt;
  }
  Last& last = known->second;
  if (*seqnum <= last.seqnum + 1) {
    // The next one, or an older one read after a newer (files merged out
    // of order): no gap either way.
    if (*seqnum > last.seqnum) last = {*seqnum, realtime_usec};
    return std::nullopt;
  }
  // A number beyond every file of its ID (the files being written are
  // read again first, as they grow) is itself damaged.
  if (HighestListed(files, *id) < *seqnum && !SomeFileUnknown(files)) {
    files.RefreshOnline();
    uint64_t highest = HighestListed(files, *id);
    if (highest != 0 && highest < *seqnum) {
      last = {last.seqnum + 1, realtime_usec};
      return std::nullopt;
    }
  }
  SequenceGap gap{.reason = "deleted",
                  .seqnum_id = std::string(*id),
                  .first = last.seqnum + 1,
                  .last = *seqnum - 1,
                  .after_usec = last.realtime_usec,
                  .before_usec = realtime_usec,
                  .path = {}};
  // A file that held them and is gone since it was listed was deleted
  // before libsystemd read it: an open file would still be read whole.
  if (const JournalFile* holding = Holding(files, *id, gap.first); holding && files.StillThere(*holding)) {
    gap.reason = "unreadable";
    gap.path = holding->path;
  } else if (SomeFileUnknown(files)) {
    gap.reason = "unreadable";
  }
  last = {*seqnum, realtime_usec};
  return gap;
}

std::vector<SequenceGap> SequenceGaps::AtEnd(const JournalFileIndex& files) {
  std::vector<SequenceGap> gaps;
  for (auto& [id, last] : last_) {
    // Only the file the last entry came from: a file of the ID not read at
    // all is one libsystemd has not opened, which the unread-file report
    // tells of.
    const JournalFile* holding = Holding(files, id, last.seqnum);
    if (holding == nullptr || holding->header->state == FileHeader::State::kOnline ||
        holding->header->tail_seqnum <= last.seqnum || !files.StillThere(*holding))
      continue;
    SequenceGap gap{.reason = "unreadable",
                    .seqnum_id = id,
                    .first = last.seqnum + 1,
                    .last = holding->header->tail_seqnum,
                    .after_usec = last.realtime_usec,
                    .before_usec = holding->header->tail_realtime_usec,
                    .path = holding->path};
    last.seqnum = gap.last;
    gaps.push_back(std::move(gap));
  }
  return gaps;
}

}  // namespace journal
