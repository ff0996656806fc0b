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

common::Status Errno(const std::string& path, const std::string& step) {
  return common::Fail("state file " + path + ": " + step + ": " + common::ErrnoText(errno));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

common::Result<std::optional<std::string>> ReadResumePoint(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto content = common::ReadWholeFile(path, kMaxStateFileBytes);
  if (!content) return common::Fail("state file " + path + ": " + content.error().message());
  std::string_view text = *content;
  auto corrupt = [&](const std::string& why) {
    return common::Fail("state file " + path + ": not a kelm-bot resume point (" + why + ")");
  };
  if (!text.starts_with(kHeader)) return corrupt("no header line");
  text.remove_prefix(kHeader.size());
  if (!text.starts_with(kCursorKey) || !text.ends_with("\n")) return corrupt("no cursor line");
  std::string_view cursor = text.substr(kCursorKey.size(), text.size() - kCursorKey.size() - 1);
  if (cursor.empty()) return corrupt("empty cursor");
  for (char c : cursor) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      return corrupt("the cursor holds a byte that no cursor holds");
    }
  }
  return std::optional<std::string>(std::string(cursor));
}

common::Status WriteResumePoint(const std::string& path, const std::string& cursor) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temporary = path + ".XXXXXX";
  common::FileDescriptor file(::mkstemp(temporary.data()));
  if (!file.valid()) return Errno(path, "create " + temporary);
  std::string content = std::string(kHeader) + std::string(kCursorKey) + cursor + "\n";
  if (!WriteAll(file.get(), content) || ::fsync(file.get()) != 0) {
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
  common::FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || ::fsync(directory.get()) != 0) return Errno(path, "fsync " + dir);
  return {};
}

}  // namespace delivery
