#include "internal/common/heap.h"

#include <malloc.h>

#include <algorithm>

namespace common {
namespace {

// Room above a buffer for what the RPC stack and TLS put around a message.
constexpr size_t kFramingRoom = 64 * 1024;
// glibc's own starting point for mapping an allocation apart.
constexpr size_t kDefaultMapApart = 128 * 1024;
// Free memory a heap keeps before giving any back: at least this much, and
// at least four of the largest buffers.
constexpr size_t kLeastKeptFree = 1024 * 1024;
constexpr size_t kBuffersKeptFree = 4;

}  // namespace

void KeepFreedHeapFor(size_t largest_buffer) {
  const size_t map_apart = std::max(kDefaultMapApart, largest_buffer + kFramingRoom);
  ::mallopt(M_MMAP_THRESHOLD, int(map_apart));
  ::mallopt(M_TRIM_THRESHOLD, int(std::max(kLeastKeptFree, kBuffersKeptFree * map_apart)));
}

void ReleaseFreeHeap() { ::malloc_trim(0); }

}  // namespace common
