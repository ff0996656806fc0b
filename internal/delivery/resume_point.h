// The delivery mode's resume point on disk: the cursor of the newest
// journal entry that, with every entry before it, the broker acknowledged.
//
// The file holds two lines, "kelm-bot resume point 1" and "cursor " followed
// by the cursor. It is replaced atomically (a temporary file in the same
// directory, fsync, rename, fsync of the directory), so a crash leaves the
// old point or the new one, never a torn file. Functions are thread-safe
// for different paths; one writer per path.
#pragma once

#include <optional>
#include <string>

#include "internal/common/error.h"

namespace delivery {

// The saved cursor; nullopt when the file does not exist (nothing saved
// yet). Fails with "state file PATH: REASON" when the file cannot be read
// or is not a resume point; the file is left as it is.
common::Result<std::optional<std::string>> ReadResumePoint(const std::string& path);

// Saves cursor as the resume point at path.
common::Status WriteResumePoint(const std::string& path, const std::string& cursor);

}  // namespace delivery
