// The cap an embedder sets on a machine's heap (the fuzz harness does), the
// rule by which blocks are counted, sizes on the command line and the
// host's limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "runtime/memory.h"

using namespace tal;

// The count is made of the sizes asked for, by one fixed rule, so the cap
// falls at the same block on every run and every host: with room for ten
// blocks, the tenth is granted and the eleventh refused; growth and release
// count by the sizes their callers give; the room left never wraps around.
TEST(MemoryLimit, CountsTheSizesAskedForByOneRule) {
  EXPECT_EQ(blockCharge(0), 32u);
  EXPECT_EQ(blockCharge(16), 32u);
  EXPECT_EQ(blockCharge(17), 48u);
  EXPECT_EQ(blockCharge(24), 48u);
  EXPECT_EQ(blockCharge(100), 128u);
  EXPECT_EQ(blockCharge(1000), 1024u);
  Heap heap;
  size_t base = heap.inUse();
  heap.setLimit(base + 10 * blockCharge(100) + 20);
  std::vector<void*> blocks;
  void* p;
  while (blocks.size() < 20 && (p = heap.tryAlloc(100)) != nullptr) blocks.push_back(p);
  EXPECT_EQ(blocks.size(), 10u);
  EXPECT_EQ(heap.inUse(), base + 10 * blockCharge(100));
  EXPECT_EQ(heap.tryAlloc(size_t{1} << 30), nullptr);
  EXPECT_EQ(heap.tryRealloc(blocks.front(), 100, size_t{1} << 30), nullptr);
  void* grown = heap.tryRealloc(blocks.front(), 100, 120);  // 16 bytes more
  ASSERT_NE(grown, nullptr);
  blocks.front() = grown;
  EXPECT_EQ(heap.tryRealloc(blocks.back(), 100, 120), nullptr);  // 4 bytes left
  release(blocks.front(), 120);
  blocks.erase(blocks.begin());
  for (void* b : blocks) release(b, 100);
  heap.setLimit(SIZE_MAX);
  EXPECT_EQ(heap.inUse(), base);
}

// `run --max-memory SIZE`: bytes, or a number with K, M, G or T (powers of
// 1024); anything else, or a size that does not fit, is refused.
TEST(MemoryLimit, SizesAndTheirSuffixes) {
  struct Case {
    const char* text;
    bool ok;
    size_t value;
  } cases[] = {{"0", true, 0},
               {"4096", true, 4096},
               {"64K", true, size_t{64} << 10},
               {"64k", true, size_t{64} << 10},
               {"512M", true, size_t{512} << 20},
               {"512MiB", true, size_t{512} << 20},
               {"512MB", true, size_t{512} << 20},
               {"4G", true, size_t{4} << 30},
               {"2T", true, size_t{2} << 40},
               {"", false, 0},
               {"M", false, 0},
               {"-1", false, 0},
               {"1.5G", false, 0},
               {"12Q", false, 0},
               {"1 G", false, 0},
               {"10B", false, 0},
               {"99999999999999999999", false, 0},
               {"17179869184T", false, 0}};
  for (const Case& c : cases) {
    size_t v = 12345;
    EXPECT_EQ(parseSize(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// The default limit of `run` follows what the host gives: below physical
// memory, and below RLIMIT_DATA when that is lower (here lowered for the
// test and restored), less a margin of at most 32 MiB and a sixteenth.
TEST(MemoryLimit, HostLimitFollowsTheResourceLimits) {
  size_t host = hostMemoryLimit();
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  EXPECT_LT(host, static_cast<size_t>(pages) * static_cast<size_t>(page));
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
  rlim_t lower = rlim_t{1} << 30;
  if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < lower) GTEST_SKIP() << "RLIMIT_DATA already lower";
  rlimit one = saved;
  one.rlim_cur = lower;
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &one), 0);
  rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &now), 0);
  if (now.rlim_cur != lower) {
    // qemu's user-mode emulation accepts the call and keeps the limit it had.
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);
    GTEST_SKIP() << "the host does not apply RLIMIT_DATA here (user-mode emulation)";
  }
  size_t limited = hostMemoryLimit();
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);
  EXPECT_LE(limited, size_t{1} << 30);
  EXPECT_GE(limited, (size_t{1} << 30) - (size_t{32} << 20) - (size_t{1} << 26));
  EXPECT_LE(limited, host);
}
