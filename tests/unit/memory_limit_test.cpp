// The cap an embedder sets with setMemoryLimit (the fuzz harness does) holds
// however the allocator rounds block sizes.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/memory.h"

using namespace tal;

// Regression: blocks are counted by their usable size, so many small blocks
// can carry the count past the limit; the remaining room then wrapped around
// and every later request was granted.
TEST(MemoryLimit, HoldsAfterSmallBlocksOvershoot) {
  size_t base = memoryInUse();
  setMemoryLimit(base + 1000);
  std::vector<void*> blocks;
  void* p;
  while (blocks.size() < 10000 && (p = tryAlloc(1)) != nullptr) blocks.push_back(p);
  EXPECT_LT(blocks.size(), 10000u);
  EXPECT_EQ(tryAlloc(size_t{1} << 30), nullptr);
  void* grown = tryRealloc(blocks.front(), size_t{1} << 30);
  EXPECT_EQ(grown, nullptr);
  for (void* b : blocks) release(b);
  setMemoryLimit(SIZE_MAX);
  EXPECT_EQ(memoryInUse(), base);
}
