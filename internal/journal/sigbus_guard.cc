#include "internal/journal/sigbus_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/common/errno_text.h"

namespace journal {
namespace {

// sysconf is not async-signal-safe: the page size is read at installation.
uintptr_t g_page_size = 4096;

// Faults answered on this thread so far, and the file of the last one:
// the handler runs on the thread that faulted. (The program's own
// thread-local variables are reached without allocating, so the handler
// may write them.)
thread_local uint64_t t_answered = 0;
thread_local char t_last_file[4096];

// The parts of one /proc/self/maps line the guard looks at.
struct MapsLine {
  uintptr_t start = 0;
  uintptr_t end = 0;
  unsigned long inode = 0;
  std::string_view path;
};

// Parses "start-end perms offset dev inode   path"; false when malformed.
bool ParseMapsLine(std::string_view line, MapsLine* out) {
  size_t i = 0;
  auto hex = [&](uintptr_t* value) {
    size_t begin = i;
    *value = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) break;
      *value = *value * 16 + uintptr_t(digit);
    }
    return i > begin;
  };
  auto skip_field = [&] {
    while (i < line.size() && line[i] != ' ') ++i;
    while (i < line.size() && line[i] == ' ') ++i;
  };
  if (!hex(&out->start) || i >= line.size() || line[i++] != '-' || !hex(&out->end)) return false;
  while (i < line.size() && line[i] == ' ') ++i;
  skip_field();  // permissions
  skip_field();  // offset
  skip_field();  // device
  size_t begin = i;
  out->inode = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    out->inode = out->inode * 10 + unsigned(line[i] - '0');
  if (i == begin) return false;
  while (i < line.size() && line[i] == ' ') ++i;
  out->path = line.substr(i);
  return true;
}

bool IsJournalPath(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return path.ends_with(".journal") || path.ends_with(".journal~");
}

void OnSigbus(int, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (info->si_code == BUS_ADRERR && InJournalFileMapping(info->si_addr, t_last_file, sizeof t_last_file)) {
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(info->si_addr) & ~(g_page_size - 1));
    void* zeros = ::mmap(page, g_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      ++t_answered;
      errno = saved_errno;
      return;
    }
  }
  // Not a lost journal page: die of it as any program would. A fault from
  // an access repeats on return and is fatal now; a sent signal is raised
  // again and delivered on return.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  if (info->si_code <= 0) ::raise(SIGBUS);
  errno = saved_errno;
}

}  // namespace

uint64_t TruncationsAnsweredOnThisThread() { return t_answered; }

std::string LastTruncatedFileOnThisThread() { return t_last_file; }

bool InJournalFileMapping(const void* address, char* path, size_t path_size) {
  auto wanted = reinterpret_cast<uintptr_t>(address);
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Lines longer than the buffer (very long paths) are not journal files
  // this process can be sure of; they are passed over.
  char line[8192];
  size_t length = 0;
  bool overlong = false;
  bool found = false;
  bool decided = false;  // the one mapping that holds the address was seen
  char chunk[4096];
  ssize_t n;
  while (!decided && (n = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (ssize_t k = 0; k < n && !decided; ++k) {
      if (chunk[k] != '\n') {
        if (length < sizeof line) {
          line[length++] = chunk[k];
        } else {
          overlong = true;
        }
        continue;
      }
      MapsLine parsed;
      if (!overlong && ParseMapsLine(std::string_view(line, length), &parsed) && wanted >= parsed.start &&
          wanted < parsed.end) {
        found = parsed.inode != 0 && IsJournalPath(parsed.path);
        decided = true;
        if (found && path != nullptr && path_size > 0) {
          size_t n = std::min(parsed.path.size(), path_size - 1);
          std::memcpy(path, parsed.path.data(), n);
          path[n] = '\0';
        }
      }
      length = 0;
      overlong = false;
    }
  }
  ::close(fd);
  return found;
}

common::Status InstallTruncationGuard() {
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size > 0) g_page_size = uintptr_t(page_size);
  struct sigaction action = {};
  action.sa_sigaction = OnSigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, nullptr) != 0) {
    return common::Fail("failed to install the SIGBUS handler: " + common::ErrnoText(errno));
  }
  return {};
}

}  // namespace journal
