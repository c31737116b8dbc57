#pragma once
// The machine's allocator. The storage of values, the two stacks and the
// program image's arrays are allocated here, so that exhaustion has one
// report and an embedder can cap the total (the fuzz harness does; the
// machine itself sets no limit). Single values made with `new` (immediate
// operands) go through the global allocator, whose failure `run` turns into
// the same report (std::set_new_handler).
#include <cstddef>

namespace tal {

// Returns null when the memory cannot be had; callers that have no own report
// use the *OrDie forms, which end through outOfMemory().
void* tryAlloc(size_t bytes);
void* tryRealloc(void* p, size_t bytes);
void release(void* p);

void* allocOrDie(size_t bytes);
void* reallocOrDie(void* p, size_t bytes);

// The bytes a block can hold, which may exceed what was asked for.
size_t usableSize(const void* p);

// Cap on the bytes held at once; SIZE_MAX (the default) means no cap.
void setMemoryLimit(size_t bytes);
size_t memoryInUse();

}  // namespace tal
