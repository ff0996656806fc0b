// The journal files of the followed directories as this process sees them
// on disk: their identities (device, inode), paths and header figures,
// and which of them this process holds open.
//
// The header figures are read from the file's first bytes (the journal
// file format's fixed header: state, sequence-number ID, first and last
// sequence numbers and times); they say what a file holds without
// libsystemd. A file is looked at again only when its inode or name
// changes (journald archives a file by renaming it), or when asked to
// refresh the files still being written.
//
// A descriptor is kept in reserve and let go for the listing itself, so
// the files can still be listed when libsystemd took every other
// descriptor the limit allows.
//
// Not thread-safe: used by the follow loop's thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/common/file_descriptor.h"

namespace journal {

// A journal file's fixed header, as far as this service needs it.
struct FileHeader {
  enum class State { kOffline, kOnline, kArchived, kUnknown };
  State state = State::kUnknown;
  std::string seqnum_id;  // 32 lowercase hexadecimal digits, as cursors write it
  uint64_t entries = 0;
  uint64_t head_seqnum = 0, tail_seqnum = 0;
  uint64_t head_realtime_usec = 0, tail_realtime_usec = 0;
};

// Whether a file name is a journal file's as libsystemd takes it: active
// ("*.journal") or left behind by a crash ("*.journal~").
bool IsJournalFile(std::string_view name);

// The header of the journal file at path; nullopt when it cannot be read
// or is not a journal file's.
std::optional<FileHeader> ReadFileHeader(const std::string& path);

// A file by device, inode and birth time (nanoseconds; 0 where the file
// system keeps none): an inode number freed by a deleted file and given to
// a new one names a different file.
using FileIdentity = std::tuple<uint64_t, uint64_t, uint64_t>;

struct JournalFile {
  FileIdentity identity;
  std::string path;
  uint64_t bytes = 0;
  std::optional<FileHeader> header;
};

class JournalFileIndex {
 public:
  explicit JournalFileIndex(std::vector<std::string> directories);

  // Lists the directories again: a file new by inode or name has its
  // header read, the others keep what was read before. False when a
  // directory could not be listed for lack of descriptors.
  bool List();
  // Reads the headers of the files being written (online) again.
  void RefreshOnline();
  // Whether file is still on disk at its path (the listing may be older
  // than a vacuum).
  bool StillThere(const JournalFile& file) const;
  const std::vector<JournalFile>& Files() const { return files_; }

  // The regular files this process holds open, by identity, and how many
  // descriptors it has open; nullopt when they cannot be listed.
  struct Descriptors {
    std::set<FileIdentity> files;
    size_t open = 0;
  };
  std::optional<Descriptors> OpenDescriptors();

 private:
  // Runs look with the reserve descriptor let go, then takes it again.
  template <class F>
  auto WithReserveFreed(F&& look);

  const std::vector<std::string> directories_;
  std::vector<JournalFile> files_;
  common::FileDescriptor reserve_;
};

// The directories a journal is read from: path when given, else the local
// machine's journal directories for namespace ns ("" the default journal,
// "*" every namespace and the default).
std::vector<std::string> JournalDirectories(const std::string& path, const std::string& ns);

}  // namespace journal
