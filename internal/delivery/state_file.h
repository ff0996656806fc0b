// The delivery mode's state file, owned by one process at a time.
//
// Open checks the file's place before anything else: its directory must
// exist and be writable, and the path must be a regular file or absent
// (never opened otherwise: a FIFO there would block). It then takes an
// exclusive lock on "PATH.lock" beside the file (flock, held until the
// process ends, so a second process with the same state file is refused),
// removes temporary files that an interrupted save left ("PATH.XXXXXX"),
// and reads the saved resume point (resume_point.h). Saves rewrite the file
// in place once it exists (kept open for that); it is made whole by a
// rename when it does not, or when it cannot be opened for writing.
//
// Every failure reads "state file PATH: REASON". Save and Sync are called
// from one thread at a time; the rest is immutable after Open.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/common/error.h"
#include "internal/common/file_descriptor.h"

namespace delivery {

class StateFile {
 public:
  static common::Result<std::unique_ptr<StateFile>> Open(const std::string& path);
  // Checks the file's place as Open does and reads its resume point,
  // without taking the lock or touching anything: for a look while the
  // service may hold it.
  static common::Result<std::optional<std::string>> Inspect(const std::string& path);

  // The resume point saved by an earlier run; nullopt when none was.
  const std::optional<std::string>& Saved() const { return saved_; }
  // Replaces the saved resume point with cursor: a crash of the process
  // from then on finds it; a power failure may find an earlier one until
  // Sync.
  common::Status Save(const std::string& cursor);
  // Waits until the last point saved, and the file's name, are on the
  // disk; nothing to do when they already are.
  common::Status Sync();

 private:
  StateFile(std::string path, common::FileDescriptor lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  // Opens the file for rewriting in place, if it can be.
  void OpenForRewrite();

  const std::string path_;
  common::FileDescriptor lock_;  // open, and locked, for the process's life
  std::optional<std::string> saved_;
  common::FileDescriptor file_;  // the file, open for writing once it exists
  size_t size_ = 0;              // file_'s content in bytes
  bool unsynced_ = false;        // a point was saved since the last Sync
  bool name_unsynced_ = false;   // the file was replaced by a rename since the last Sync
};

}  // namespace delivery
