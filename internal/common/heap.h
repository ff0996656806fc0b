// How the C library's allocator keeps and gives back freed memory.
//
// By default glibc's malloc gives the free memory at the top of a heap back
// to the kernel once more than 128 KiB lie there, and every free of 64 KiB
// or more looks. Each give-back is an madvise that flushes the TLB of every
// CPU the process runs on, and the pages fault in again at the next
// allocation. Publishing allocates and frees buffers about a message's size
// for every message (the payload, the RPC stack's serialized copy, the TLS
// records), so at thousands of messages a second the same pages went back
// and forth each time. KeepFreedHeapFor sets the allocator once, at
// start-up, to serve buffers up to a message's size from its heaps and to
// keep a few of them free there; ReleaseFreeHeap gives back everything
// free, for a quiet moment. Both are process-wide and thread-safe.
#pragma once

#include <cstddef>

namespace common {

// Keeps freed buffers of up to largest_buffer bytes in the heaps: they are
// neither mapped apart nor given back while a few of them lie free.
void KeepFreedHeapFor(size_t largest_buffer);

// Gives back to the kernel the free memory of every heap.
void ReleaseFreeHeap();

}  // namespace common
