// Giving back the page mappings of code that ran once.
//
// Start-up (settings, the trust store, the TLS handshake) runs a great deal
// of library code that an idle process never runs again, and every page of
// it, with the pages the kernel maps around each fault, stays counted in
// the process's resident set. ReleaseCodePages unmaps the process's clean,
// file-backed code pages (MADV_DONTNEED on read-and-execute mappings of
// files that hold no privately modified page): they stay in the page
// cache, and a later run of that code maps them again at the cost of a
// minor fault per 64 KiB. Data, heap, stacks and anything written are
// never touched. Thread-safe; each call reads /proc/self/smaps once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace common {

// Releases the mappings; returns the resident bytes they held, or 0 when
// /proc/self/smaps cannot be read.
size_t ReleaseCodePages();

// Calls ReleaseCodePages at most once per period: for a hook that runs
// whenever the process has gone idle.
class CodePageReleaser {
 public:
  explicit CodePageReleaser(std::chrono::steady_clock::duration period) : period_(period) {}
  void operator()();

 private:
  const std::chrono::steady_clock::duration period_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point last_{};  // guarded by lock_
};

}  // namespace common
