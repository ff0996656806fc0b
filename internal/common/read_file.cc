/*
 * Reads a regular file block by block into one string, giving up as soon as the size passes the
 * caller's limit.
 */
#include "internal/common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/errno_text.h"
#include "internal/common/file_descriptor.h"

namespace common {

Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes) {
  // Without blocking: opening a FIFO would wait for a writer for ever.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return Fail("open " + path + ": " + ErrnoText(errno));
  struct stat about {};
  if (::fstat(file.get(), &about) != 0) return Fail("stat " + path + ": " + ErrnoText(errno));
  // Checked on the open descriptor, so the file examined is the file read.
  if (!S_ISREG(about.st_mode)) return Fail("open " + path + ": not a regular file");
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A signal interrupted the read before it delivered data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + path + ": " + ErrnoText(errno));
    if (n == 0) break;
    content.append(buffer, size_t(n));
    // A file of exactly max_bytes passes; content never exceeds the limit by more than one buffer.
    if (content.size() > max_bytes) {
      return Fail("read " + path + ": file too large (the limit is " + std::to_string(max_bytes) + " bytes)");
    }
  }
  return content;
}

}  // namespace common
