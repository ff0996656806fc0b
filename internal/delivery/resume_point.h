// The delivery mode's resume point on disk: the cursor of the newest
// journal entry that, with every entry before it, the broker acknowledged.
//
// The file holds two lines, "kelm-bot resume point 1" and "cursor " followed
// by the cursor. It is made whole by WriteResumePoint (a temporary file in
// the same directory, renamed over the path) and then rewritten in place
// by RewriteResumePoint, which costs a lone entry far less than a rename.
// A rewrite that a crash cuts short between its write and the truncation
// leaves the new lines followed by the tail of a longer earlier cursor:
// readers take the first cursor line and ignore what follows it, so a
// crash leaves the old point or the new one. Waiting for the disk is the
// caller's (see StateFile::Sync). Functions are thread-safe for different
// paths; one writer per path.
#pragma once

#include <optional>
#include <string>

#include "internal/common/error.h"

namespace delivery {

// The saved cursor; nullopt when the file does not exist (nothing saved
// yet). Fails with "state file PATH: REASON" when the file cannot be read
// or is not a resume point; the file is left as it is.
common::Result<std::optional<std::string>> ReadResumePoint(const std::string& path);

// The file's content for cursor.
std::string ResumePointText(const std::string& cursor);

// Saves cursor as the resume point at path, replacing the file whole.
common::Status WriteResumePoint(const std::string& path, const std::string& cursor);

// Rewrites the resume point in fd (path's file, open for writing, whose
// content is now old_size bytes long) to cursor; returns the new size.
common::Result<size_t> RewriteResumePoint(const std::string& path, int fd, size_t old_size, const std::string& cursor);

}  // namespace delivery
