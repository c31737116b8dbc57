// The machine's allocator: every block of values, stacks and the program
// image is counted, so that exhaustion has one report and a cap can apply.
#include "runtime/memory.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>

#include "runtime/stop.h"

namespace tal {

namespace {
size_t limit = SIZE_MAX;
size_t inUse = 0;  // usable bytes of every live block
}  // namespace

void setMemoryLimit(size_t bytes) {
  limit = bytes;
}
size_t memoryInUse() {
  return inUse;
}
size_t usableSize(const void* p) {
  return p ? malloc_usable_size(const_cast<void*>(p)) : 0;
}

// Blocks are counted by their usable size, which may exceed the size asked
// for, so the count can pass the limit: compare without wrapping around.
namespace {
bool fits(size_t bytes) {
  return inUse <= limit && bytes <= limit - inUse;
}
}  // namespace

void* tryAlloc(size_t bytes) {
  if (!fits(bytes)) return nullptr;
  void* p = std::malloc(bytes ? bytes : 1);
  if (p) inUse += usableSize(p);
  return p;
}

void* tryRealloc(void* p, size_t bytes) {
  size_t old = usableSize(p);
  if (bytes > old && !fits(bytes - old)) return nullptr;
  void* q = std::realloc(p, bytes ? bytes : 1);
  if (q) inUse = inUse - old + usableSize(q);
  return q;
}

void release(void* p) {
  if (!p) return;
  inUse -= usableSize(p);
  std::free(p);
}

void* allocOrDie(size_t bytes) {
  void* p = tryAlloc(bytes);
  if (!p) outOfMemory();
  return p;
}

void* reallocOrDie(void* p, size_t bytes) {
  void* q = tryRealloc(p, bytes);
  if (!q) outOfMemory();
  return q;
}

}  // namespace tal
