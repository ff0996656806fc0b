// The process's limit on open descriptors. The follower keeps one open per
// journal file, and a journal directory can hold thousands of files: the
// soft limit a service gets by default (1,024) is raised to the hard one
// at start, as journalctl does for itself. Called once, from main, before
// other threads exist.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/common/error.h"

namespace common {

struct DescriptorLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft limit to the hard one; returns the limits now in force.
// Fails with "failed to raise the open file limit: REASON".
Result<DescriptorLimit> RaiseDescriptorLimit();

// The soft limit on open descriptors; 0 when it cannot be read or there
// is none.
uint64_t SoftDescriptorLimit();

// Descriptors held open (on /dev/null) for as long as it lives, so that a
// call that opens as many files as it can (libsystemd opening journal
// files) leaves that many free for everything else: connections, the
// state file, a sanitizer's pipe. Holds fewer where fewer are free.
// Not thread-safe; one owner.
class HeldDescriptors {
 public:
  explicit HeldDescriptors(int count);
  ~HeldDescriptors();
  HeldDescriptors(const HeldDescriptors&) = delete;
  HeldDescriptors& operator=(const HeldDescriptors&) = delete;

 private:
  std::vector<int> held_;
};

}  // namespace common
