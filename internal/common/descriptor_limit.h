// The process's limit on open descriptors. The follower keeps one open per
// journal file, and a journal directory can hold thousands of files: the
// soft limit a service gets by default (1,024) is raised to the hard one
// at start, as journalctl does for itself. Called once, from main, before
// other threads exist.
#pragma once

#include <cstdint>

#include "internal/common/error.h"

namespace common {

struct DescriptorLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft limit to the hard one; returns the limits now in force.
// Fails with "failed to raise the open file limit: REASON".
Result<DescriptorLimit> RaiseDescriptorLimit();

}  // namespace common
