/*
 * Guards one resume point file and keeps it current. Open checks the place, takes the lock, clears
 * leftovers and reads the point, in that order, since the later steps rely on the earlier ones.
 * Save rewrites through file_ while that is valid and otherwise replaces the file and tries to
 * open it again. Each Save marks what is not yet on the disk, and Sync works through those marks,
 * clearing one only when its step succeeded, so a failed Sync can be repeated.
 */
#include "internal/delivery/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/errno_text.h"
#include "internal/delivery/resume_point.h"

namespace delivery {
namespace {

std::unexpected<common::Error> Refuse(const std::string& path, const std::string& reason) {
  return common::Fail("state file " + path + ": " + reason);
}

// The directory that holds path.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "state" gives ".", "/state" gives "/" and "a/b/state" gives "a/b".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether name is one of mkstemp's names for base: base, a dot and six
// letters or digits.
bool IsLeftoverTemporary(std::string_view name, std::string_view base) {
  // The size is compared first, so the index of the dot is within name. "state.lock" is 10
  // characters where 12 are needed, so the lock file never matches the base "state".
  if (name.size() != base.size() + 7 || !name.starts_with(base) || name[base.size()] != '.') return false;
  for (char c : name.substr(base.size() + 1)) {
    // isalnum is undefined for negative values, which a plain char may hold.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The file's place: its directory exists and may be written, and the path
// is a regular file or absent.
common::Status CheckPlace(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  // Without a slash, npos + 1 wraps to 0 and base is the whole path; a path ending in a slash
  // gives an empty base.
  const std::string base = path.substr(path.rfind('/') + 1);
  if (base.empty()) return Refuse(path, "names a directory, not a file");
  struct stat info;
  if (::stat(dir.c_str(), &info) != 0) return Refuse(path, "directory " + dir + ": " + common::ErrnoText(errno));
  if (!S_ISDIR(info.st_mode)) return Refuse(path, dir + " is not a directory");
  // Making, renaming and removing entries in a directory needs both write and search permission.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return Refuse(path, "directory " + dir + " cannot be written: " + common::ErrnoText(errno));
  }
  // lstat does not follow a symbolic link, so a link at the path is refused even if it leads to a
  // regular file. A failing lstat passes, as the file may be absent.
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return Refuse(path, S_ISDIR(info.st_mode) ? "read " + path + ": is a directory" : "not a regular file");
  }
  return {};
}

}  // namespace

common::Result<std::optional<std::string>> StateFile::Inspect(const std::string& path) {
  if (auto place = CheckPlace(path); !place) return std::unexpected(place.error());
  return ReadResumePoint(path);
}

common::Result<std::unique_ptr<StateFile>> StateFile::Open(const std::string& path) {
  // Checked before the lock is made, so a refused place gets no lock file.
  if (auto place = CheckPlace(path); !place) return std::unexpected(place.error());
  const std::string dir = DirectoryOf(path);
  const std::string base = path.substr(path.rfind('/') + 1);

  std::string lock_path = path + ".lock";
  // O_CLOEXEC keeps a program started from this process from inheriting the descriptor and with it
  // the lock.
  common::FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock.valid()) return Refuse(path, "lock " + lock_path + ": " + common::ErrnoText(errno));
  // Does not wait for the holder. The lock belongs to this one open of the file, so a second Open
  // in the same process is refused too.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Refuse(path, "another process holds it (lock " + lock_path + ")");
    return Refuse(path, "lock " + lock_path + ": " + common::ErrnoText(errno));
  }

  // Ours now: what an interrupted save left behind can go.
  if (DIR* entries = ::opendir(dir.c_str())) {
    // Only after the lock: before it, a matching file could be another owner's save in progress.
    // If the directory cannot be listed, the leftovers stay and Open goes on.
    while (dirent* entry = ::readdir(entries)) {
      if (IsLeftoverTemporary(entry->d_name, base)) ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
    ::closedir(entries);
  }

  // The object owns the lock from here, so the failing return below lets it go.
  std::unique_ptr<StateFile> file(new StateFile(path, std::move(lock)));
  auto saved = ReadResumePoint(path);
  if (!saved) return std::unexpected(saved.error());
  file->saved_ = std::move(*saved);
  if (file->saved_) file->OpenForRewrite();
  return file;
}

void StateFile::OpenForRewrite() {
  common::FileDescriptor file(::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat info;
  // Not an error: file_ stays invalid and the next Save replaces the file by a rename.
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  file_ = std::move(file);
  size_ = size_t(info.st_size);
}

common::Status StateFile::Save(const std::string& cursor) {
  if (file_.valid()) {
    auto rewritten = RewriteResumePoint(path_, file_.get(), size_, cursor);
    if (!rewritten) {
      // The file's length is no longer known after a failed rewrite, so size_ cannot guide another
      // one.
      file_.Reset();  // the next save makes the file whole again
      return std::unexpected(rewritten.error());
    }
    size_ = *rewritten;
    unsynced_ = true;
    return {};
  }
  if (auto written = WriteResumePoint(path_, cursor); !written) return written;
  // A rename brings both new content and a new directory entry, and each needs its own sync.
  unsynced_ = name_unsynced_ = true;
  OpenForRewrite();
  return {};
}

common::Status StateFile::Sync() {
  if (unsynced_) {
    // The file under its name now: the one kept open for rewriting, unless
    // it could not be opened after a rename.
    common::FileDescriptor opened;
    // Reading access is enough to sync, so this works on a file that could not be opened for
    // writing.
    if (!file_.valid())
      opened = common::FileDescriptor(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    const int fd = file_.valid() ? file_.get() : opened.get();
    if (fd < 0 || ::fdatasync(fd) != 0) return Refuse(path_, "sync: " + common::ErrnoText(errno));
    unsynced_ = false;
  }
  if (name_unsynced_) {
    const std::string dir = DirectoryOf(path_);
    // Syncing the file does not cover its name; the rename is on the disk once the directory is
    // synced.
    common::FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid() || ::fsync(directory.get()) != 0) {
      return Refuse(path_, "sync " + dir + ": " + common::ErrnoText(errno));
    }
    name_unsynced_ = false;
  }
  return {};
}

}  // namespace delivery
