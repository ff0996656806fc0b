#include "internal/journal/unread_files.h"

#include <string>

#include "internal/common/descriptor_limit.h"
#include "internal/common/log.h"
#include "internal/common/quote.h"

namespace journal {
namespace {}  // namespace

void UnreadFileReport::Look(JournalFileIndex& index, bool listed_completely, TimePoint now) {
  std::set<FileIdentity> listed;
  for (const JournalFile& file : index.Files()) {
    if (file.bytes == 0) continue;  // holds no entry
    const FileIdentity& id = file.identity;
    listed.insert(id);
    if (!open_.count(id) && !reported_.count(id)) first_seen_closed_.emplace(id, now);
  }
  std::erase_if(open_, [&](const FileIdentity& id) { return !listed.count(id); });
  std::erase_if(reported_, [&](const FileIdentity& id) { return !listed.count(id); });
  std::erase_if(first_seen_closed_, [&](const auto& waiting) { return !listed.count(waiting.first); });

  // The first look (when the journal was just opened) looks at the
  // descriptors too: libsystemd has had its chance with every file there,
  // and a lack of descriptors is told at once, before reading may stall
  // behind a broker the process has no descriptor to reach.
  bool due = !listed_completely || !looked_at_descriptors_;
  for (const auto& [id, since] : first_seen_closed_) due = due || now - since >= kSecondLookAfter;
  if (!due) return;
  looked_at_descriptors_ = true;
  std::optional<JournalFileIndex::Descriptors> descriptors = index.OpenDescriptors();
  const size_t limit = size_t(common::SoftDescriptorLimit());
  if (!descriptors) {
    // Not even the descriptors can be listed: looked at again at the next
    // round.
    if (!listed_completely && !short_of_descriptors_) {
      common::Log(
          "journal files may not be read for lack of descriptors: their directories cannot be listed, and "
          "this process may have at most " +
          std::to_string(limit) + " files open (its limit on open files; LimitNOFILE= in the unit)");
      short_of_descriptors_ = true;
    }
    return;
  }

  // Files that were open and are no longer wait for a second look again.
  for (auto it = open_.begin(); it != open_.end();) {
    if (descriptors->files.count(*it)) {
      ++it;
      continue;
    }
    first_seen_closed_.emplace(*it, now);
    it = open_.erase(it);
  }
  for (auto it = reported_.begin(); it != reported_.end();) {
    if (!descriptors->files.count(*it)) {
      ++it;
      continue;
    }
    open_.insert(*it);
    it = reported_.erase(it);
  }

  const bool short_of_descriptors =
      !listed_completely || (limit != 0 && descriptors->open + headroom_ + kDescriptorSlack >= limit);
  std::vector<const JournalFile*> unread;  // at their second look
  size_t closed = 0;                       // at either look
  for (const JournalFile& file : index.Files()) {
    const FileIdentity& id = file.identity;
    auto waiting = first_seen_closed_.find(id);
    if (waiting == first_seen_closed_.end()) continue;
    if (descriptors->files.count(id)) {
      open_.insert(id);
      first_seen_closed_.erase(waiting);
      continue;
    }
    ++closed;
    if (now - waiting->second >= kSecondLookAfter) unread.push_back(&file);
  }
  if (short_of_descriptors) {
    // The files stay waiting: they are looked at again until libsystemd
    // has the descriptors to open them.
    if (!short_of_descriptors_ && (closed > 0 || !listed_completely)) {
      common::Log(std::to_string(closed) + " journal file" + (closed == 1 ? " is" : "s are") +
                  " not read for lack of descriptors" +
                  (listed_completely ? std::string() : " (some directories could not even be listed)") +
                  ": this process has " + std::to_string(descriptors->open) + " files open and may have at most " +
                  std::to_string(limit) +
                  " (its limit on open files); their entries are not shipped until the limit is raised "
                  "(LimitNOFILE= in the unit)");
      short_of_descriptors_ = true;
    }
    return;
  }
  short_of_descriptors_ = false;
  for (const JournalFile* file : unread) {
    const FileIdentity& id = file->identity;
    first_seen_closed_.erase(id);
    reported_.insert(id);
    common::Log("journal file " + common::Quote(file->path) +
                " is not read: libsystemd could not open it (truncated, damaged, or not readable to this "
                "user); its entries are not shipped");
  }
}

}  // namespace journal
