#pragma once
// Every allocation of the machine goes through here, so that exhaustion has
// one report and an embedder can cap the total (the fuzz harness does; the
// machine itself sets no limit).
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
