#pragma once
// The machine's allocator. The storage of values, the immediate operands,
// the two stacks and the program image's arrays are allocated here, so that
// exhaustion has one report and the total can be capped: `run` caps it by
// default at what the host can give (hostMemoryLimit), so that running out
// is always the machine's own report and never the kernel's; embedders set
// their own (the fuzz harness does).
#include <cstddef>

namespace tal {

// Returns null when the memory cannot be had; callers that have no own report
// use the *OrDie forms, which end through outOfMemory(). Every caller knows
// the size of each block it holds and gives it back on release and growth:
// the count is made of the sizes the machine asks for, never of what the
// host's allocator happens to return, so that it is the same on every run,
// every tier and every host.
void* tryAlloc(size_t bytes);
void* tryRealloc(void* p, size_t oldBytes, size_t bytes);
void release(void* p, size_t bytes);

void* allocOrDie(size_t bytes);
void* reallocOrDie(void* p, size_t oldBytes, size_t bytes);

// What a block of n bytes counts: n and a header of 8 bytes, rounded up to a
// multiple of 16, and at least 32 (the usual cost of a block on a 64-bit
// host, fixed here so that it does not depend on the host).
constexpr size_t blockCharge(size_t bytes) {
  size_t b = (bytes + 8 + 15) / 16 * 16;
  return b < 32 ? 32 : b;
}

// Cap on the bytes held at once, counted by blockCharge; SIZE_MAX (the
// default) means no cap.
void setMemoryLimit(size_t bytes);
size_t memoryLimit();
size_t memoryInUse();

// What this process can really be given: the smallest of physical memory,
// RLIMIT_AS, RLIMIT_DATA and the cgroup's memory limit, less a margin
// (min(half, 32 MiB + 1/16)). SIZE_MAX when none of them is known.
size_t hostMemoryLimit();

// "SIZE": a decimal number of bytes with an optional suffix K, M, G or T
// (powers of 1024; "KiB", "MB" and the like also read so). False when the
// text is no size or the size does not fit.
bool parseSize(const char* text, size_t* out);

}  // namespace tal
