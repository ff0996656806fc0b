// The delivery mode's state file, owned by one process at a time.
//
// Open checks the file's place before anything else: its directory must
// exist and be writable, and the path must be a regular file or absent
// (never opened otherwise: a FIFO there would block). It then takes an
// exclusive lock on "PATH.lock" beside the file (flock, held until the
// process ends, so a second process with the same state file is refused),
// removes temporary files that an interrupted save left ("PATH.XXXXXX"),
// and reads the saved resume point (resume_point.h).
//
// Every failure reads "state file PATH: REASON". Save is called from one
// thread at a time; the rest is immutable after Open.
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

  // The resume point saved by an earlier run; nullopt when none was.
  const std::optional<std::string>& Saved() const { return saved_; }
  // Replaces the saved resume point with cursor.
  common::Status Save(const std::string& cursor);

 private:
  StateFile(std::string path, common::FileDescriptor lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  const std::string path_;
  common::FileDescriptor lock_;  // open, and locked, for the process's life
  std::optional<std::string> saved_;
};

}  // namespace delivery
