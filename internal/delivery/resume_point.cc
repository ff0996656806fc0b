/*
 * Turns a cursor into the two-line file and back. Reading checks the header, then the first cursor
 * line and its bytes. Writing goes one of two ways: a temporary file renamed over the path, or one
 * write at the start of an open file, which is then cut to length. Both build their bytes with
 * ResumePointText, so there is one format to read.
 */
#include "internal/delivery/resume_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/errno_text.h"
#include "internal/common/file_descriptor.h"
#include "internal/common/read_file.h"

namespace delivery {
namespace {

constexpr std::string_view kHeader = "kelm-bot resume point 1\n";
constexpr std::string_view kCursorKey = "cursor ";
// A cursor is about 120 bytes; a state file is never large.
constexpr size_t kMaxStateFileBytes = 4096;

// Reads errno when called, so it must run before another system call can change it.
common::Status Errno(const std::string& path, const std::string& step) {
  return common::Fail("state file " + path + ": " + step + ": " + common::ErrnoText(errno));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal came before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

common::Result<std::optional<std::string>> ReadResumePoint(const std::string& path) {
  struct stat info;
  // Only a missing file counts as nothing saved; other failures are left to the read below.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto content = common::ReadWholeFile(path, kMaxStateFileBytes);
  if (!content) return common::Fail("state file " + path + ": " + content.error().message());
  std::string_view text = *content;
  auto corrupt = [&](const std::string& why) {
    return common::Fail("state file " + path + ": not a kelm-bot resume point (" + why + ")");
  };
  if (!text.starts_with(kHeader)) return corrupt("no header line");
  text.remove_prefix(kHeader.size());
  const size_t end = text.find('\n');
  // The key holds no newline, so once it matches, end is at least 7 and the length below cannot
  // wrap around.
  if (!text.starts_with(kCursorKey) || end == std::string_view::npos) return corrupt("no cursor line");
  std::string_view cursor = text.substr(kCursorKey.size(), end - kCursorKey.size());
  if (cursor.empty()) return corrupt("empty cursor");
  for (char c : cursor) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      return corrupt("the cursor holds a byte that no cursor holds");
    }
  }
  // A copy, because cursor points into content, which ends with this call.
  return std::optional<std::string>(std::string(cursor));
}

std::string ResumePointText(const std::string& cursor) {
  return std::string(kHeader) + std::string(kCursorKey) + cursor + "\n";
}

common::Status WriteResumePoint(const std::string& path, const std::string& cursor) {
  // mkstemp fills in the X's in this very string, so the messages and the unlink name the real
  // file.
  std::string temporary = path + ".XXXXXX";
  common::FileDescriptor file(::mkstemp(temporary.data()));
  if (!file.valid()) return Errno(path, "create " + temporary);
  if (!WriteAll(file.get(), ResumePointText(cursor))) {
    // Built before the unlink, which may change errno.
    auto failed = Errno(path, "write " + temporary);
    ::unlink(temporary.c_str());
    return failed;
  }
  file.Reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    auto failed = Errno(path, "rename " + temporary);
    ::unlink(temporary.c_str());
    return failed;
  }
  return {};
}

common::Result<size_t> RewriteResumePoint(const std::string& path, int fd, size_t old_size, const std::string& cursor) {
  const std::string content = ResumePointText(cursor);
  // One write within the file's first page: a crash of the process finds
  // it done or not begun.
  ssize_t written = ::pwrite(fd, content.data(), content.size(), 0);
  if (written != ssize_t(content.size())) {
    // A short write sets no errno, so EIO replaces whatever value was there.
    if (written >= 0) errno = EIO;
    return std::unexpected(Errno(path, "write").error());
  }
  // Only a shorter text leaves an old tail: going from a 30-byte cursor to a 7-byte one cuts the
  // file from 62 bytes to 39.
  if (content.size() < old_size && ::ftruncate(fd, off_t(content.size())) != 0) {
    return std::unexpected(Errno(path, "truncate").error());
  }
  return content.size();
}

}  // namespace delivery
