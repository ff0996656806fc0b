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

#include <cstddef>

namespace common {

// Releases the mappings; returns the resident bytes they held, or 0 when
// /proc/self/smaps cannot be read.
size_t ReleaseCodePages();

}  // namespace common
