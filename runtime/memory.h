#pragma once
// The machine's allocator. The storage of values, the immediate operands,
// the two stacks and the program image's arrays are allocated from the
// machine's Heap, so that exhaustion has one report and the total can be
// capped: `run` caps it by default at what the host can give
// (hostMemoryLimit), so that running out is always the machine's own report
// and never the kernel's; embedders set their own.
#include <cstddef>
#include <cstdint>

namespace tal {

// The memory of one machine: every block it takes for its values, its
// stacks and its image is counted here against its limit, so that
// exhaustion has one report and the cap applies at the same point on every
// run. A heap is used by one thread at a time (its machine's).
//
// Every caller knows the size of each block it holds and gives it back on
// release and growth: the count is made of the sizes asked for, never of
// what the host's allocator happens to return, so that it is the same on
// every run, every tier and every host. Each block carries, in front of it,
// the heap it came from, so that it can be given back by whoever holds it
// (a value's destructor knows no heap). Blocks are aligned to 8 bytes.
class Heap {
 public:
  Heap() = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // Null when the memory cannot be had: the limit would be passed, or the
  // host has none. tryRealloc of null allocates.
  void* tryAlloc(size_t bytes);
  void* tryRealloc(void* p, size_t oldBytes, size_t bytes);
  // The same, but a refusal is the out-of-memory stop (runtime/stop.h).
  void* alloc(size_t bytes);
  void* realloc(void* p, size_t oldBytes, size_t bytes);

  // Cap on the bytes held at once, counted by blockCharge; SIZE_MAX (the
  // default) means no cap.
  void setLimit(size_t bytes) { limit_ = bytes; }
  size_t limit() const { return limit_; }
  size_t inUse() const { return inUse_; }
  // Whether `charge` more bytes fit under the limit.
  bool fits(size_t charge) const { return inUse_ <= limit_ && charge <= limit_ - inUse_; }

 private:
  friend void release(void* p, size_t bytes);
  size_t limit_ = SIZE_MAX;
  size_t inUse_ = 0;  // the sum of blockCharge over every live block
};

// Gives a block of `bytes` bytes back to the heap that made it (nothing for
// null).
void release(void* p, size_t bytes);

// The bytes in front of each block that name its heap.
inline constexpr size_t kBlockHeader = sizeof(Heap*);

// What a block of n bytes counts: n, the heap's header and the host
// allocator's header of 8 bytes, rounded up to a multiple of 16, and at
// least 32 (the usual cost of a block on a 64-bit host, fixed here so that
// it does not depend on the host).
constexpr size_t blockCharge(size_t bytes) {
  size_t b = (bytes + kBlockHeader + 8 + 15) / 16 * 16;
  return b < 32 ? 32 : b;
}

// What this process can really be given: the smallest of physical memory,
// RLIMIT_AS, RLIMIT_DATA and the cgroup's memory limit, less a margin
// (min(half, 32 MiB + 1/16)). SIZE_MAX when none of them is known.
size_t hostMemoryLimit();

// "SIZE": a decimal number of bytes with an optional suffix K, M, G or T
// (powers of 1024; "KiB", "MB" and the like also read so). False when the
// text is no size or the size does not fit.
bool parseSize(const char* text, size_t* out);

}  // namespace tal
