/*
 * Reads and raises the process's RLIMIT_NOFILE, and reserves descriptors by opening /dev/null
 * until the holder is destroyed.
 */
#include "internal/common/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/errno_text.h"

namespace common {

Result<DescriptorLimit> RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail("failed to raise the open file limit: " + ErrnoText(errno));
  // Raising soft up to hard needs no privilege, and equal limits skip the call.
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return Fail("failed to raise the open file limit: " + ErrnoText(errno));
    }
  }
  return DescriptorLimit{uint64_t(limit.rlim_cur), uint64_t(limit.rlim_max)};
}

uint64_t SoftDescriptorLimit() {
  struct rlimit limit {};
  // No limit is reported as 0, so callers must not read 0 as "no descriptors allowed".
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return uint64_t(limit.rlim_cur);
}

HeldDescriptors::HeldDescriptors(int count) {
  for (int i = 0; i < count; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Stops at the first failure, keeping those already open for the destructor to close.
    if (fd < 0) break;
    held_.push_back(fd);
  }
}

HeldDescriptors::~HeldDescriptors() {
  for (int fd : held_) ::close(fd);
}

}  // namespace common
