#include "internal/common/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <vector>

namespace common {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// Buffers of the size given are served from the heap (not mapped apart),
// and freed ones stay there, free, until the release gives back the top.
TEST(HeapTest, FreedBuffersStayInTheHeapUntilReleased) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers bring an allocator of their own";
  constexpr size_t kBuffer = 256 * 1024;
  KeepFreedHeapFor(kBuffer);
  const size_t mapped_before = mallinfo2().hblkhd;
  std::vector<char*> buffers;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(static_cast<char*>(std::malloc(kBuffer)));
    std::memset(buffers.back(), 'x', kBuffer);  // resident, as a message is
  }
  EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "mapped apart, not from the heap";
  for (auto it = buffers.rbegin(); it != buffers.rend(); ++it) std::free(*it);
  EXPECT_GE(mallinfo2().fordblks, 4 * kBuffer) << "given back at the free";
  ReleaseFreeHeap();
  EXPECT_LT(mallinfo2().keepcost, kBuffer);
}

}  // namespace
}  // namespace common
