/*
 * Formats a line completely in memory, then writes it to its descriptor under one process-wide
 * lock that standard output and standard error share. The two functions that end the process write
 * their text first and leave through _exit. CaptureStandardError takes the same lock while
 * descriptor 2 points elsewhere.
 */
#include "internal/common/log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "internal/common/file_descriptor.h"

namespace common {
namespace {

// A function-local static is built on first use, so logging also works during the initialisation
// of other static objects.
std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

// Writes all of text to fd, retrying short writes; the caller holds the lock.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs before the lock is taken, so threads format in parallel. The 20 bytes reserved are the
// stamp's length: 10 for the date, 8 for the time and 2 spaces.
std::string FormatLine(std::string_view text) {
  std::string line;
  line.reserve(20 + text.size() + 1);
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  line.append(stamp, n);
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  return line;
}

void WriteLine(int fd, std::string_view line) {
  std::lock_guard<std::mutex> hold(OutputLock());
  WriteAll(fd, line);
}

}  // namespace

// Drops the fraction of a second: 1,500,000 µs becomes second 1.
std::string LocalTime(uint64_t usec) {
  time_t seconds = time_t(usec / 1000000);
  struct tm local;
  ::localtime_r(&seconds, &local);
  char stamp[64];
  ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
  return stamp;
}

void Log(std::string_view text) { WriteLine(STDERR_FILENO, FormatLine(text)); }

void Fatal(std::string_view text) {
  WriteLine(STDERR_FILENO, FormatLine(text));
  ::_exit(1);
}

void AbnormalEnd(std::string_view text) {
  std::string head(text);
  if (head.empty() || head.back() != '\n') head.push_back('\n');
  head += "\nbacktrace of the failing thread:\n";
  // Held until the process exits, so no other thread's line can land inside the backtrace.
  std::lock_guard<std::mutex> hold(OutputLock());
  WriteAll(STDERR_FILENO, head);
  void* frames[64];
  int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  ::_exit(2);
}

std::string CaptureStandardError(const std::function<void()>& write_to_stderr) {
  std::lock_guard<std::mutex> hold(OutputLock());
  // A memory file, unlike a pipe, needs no one reading while the callback writes, so long output
  // cannot block it.
  FileDescriptor memory(::memfd_create("captured-stderr", MFD_CLOEXEC));
  FileDescriptor saved(memory.valid() ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1);
  if (!saved.valid() || ::dup2(memory.get(), STDERR_FILENO) < 0) {
    write_to_stderr();  // cannot redirect: let it write where it would
    return "";
  }
  write_to_stderr();
  ::dup2(saved.get(), STDERR_FILENO);
  std::string captured;
  char buffer[4096];
  // Both descriptors share one file offset, which the callback's writes left at the end; without
  // the rewind the first read would return nothing.
  ssize_t n;
  ::lseek(memory.get(), 0, SEEK_SET);
  while ((n = ::read(memory.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) captured.append(buffer, size_t(n));
  }
  return captured;
}

void PrintLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteLine(STDOUT_FILENO, line);
}

}  // namespace common
