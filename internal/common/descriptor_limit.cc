#include "internal/common/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>

#include "internal/common/errno_text.h"

namespace common {

Result<DescriptorLimit> RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail("failed to raise the open file limit: " + ErrnoText(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return Fail("failed to raise the open file limit: " + ErrnoText(errno));
    }
  }
  return DescriptorLimit{uint64_t(limit.rlim_cur), uint64_t(limit.rlim_max)};
}

}  // namespace common
