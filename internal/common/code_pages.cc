/*
 * Walks /proc/self/smaps, gathering each mapping's figures into one record. A mapping is released
 * only once its detail lines have been read, which the next header line or the end of the file
 * shows.
 */
#include "internal/common/code_pages.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace common {
namespace {

struct Mapping {
  unsigned long start = 0, end = 0;
  bool code = false;  // r-xp and backed by a file
  size_t resident_kb = 0;
  size_t private_dirty_kb = 0;
  size_t anonymous_kb = 0;
};

size_t Release(const Mapping& m) {
  // MADV_DONTNEED drops private changes and later reads the file's bytes again, so one modified
  // page rules out the whole mapping.
  if (!m.code || m.private_dirty_kb != 0 || m.anonymous_kb != 0 || m.resident_kb == 0) return 0;
  if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) return 0;
  return m.resident_kb * 1024;
}

}  // namespace

size_t ReleaseCodePages() {
  std::unique_ptr<FILE, decltype(&std::fclose)> smaps(std::fopen("/proc/self/smaps", "re"), &std::fclose);
  if (!smaps) return 0;
  size_t released = 0;
  Mapping current;
  char line[4096];
  while (std::fgets(line, sizeof line, smaps.get()) != nullptr) {
    unsigned long start, end;
    char perms[5];
    int path_at = 0;
    // A mapping's first line: "start-end perms offset dev inode [path]".
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) == 3) {
      // On the first header this is still the default record, whose code flag is false, so nothing
      // is released.
      released += Release(current);
      // A path starting with '/' means a file; names such as [vdso] do not qualify.
      current = Mapping{start, end, std::strcmp(perms, "r-xp") == 0 && line[path_at] == '/'};
      continue;
    }
    size_t kb = 0;
    if (std::sscanf(line, "Rss: %zu kB", &kb) == 1) current.resident_kb = kb;
    if (std::sscanf(line, "Private_Dirty: %zu kB", &kb) == 1) current.private_dirty_kb = kb;
    if (std::sscanf(line, "Anonymous: %zu kB", &kb) == 1) current.anonymous_kb = kb;
  }
  // No header follows the last mapping, so it is handled here.
  return released + Release(current);
}

}  // namespace common
