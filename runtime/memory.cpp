#include "runtime/memory.h"

#include <cstdint>
#include <cstdlib>

#include "runtime/stop.h"

namespace tal {

namespace {
size_t limit = SIZE_MAX;
size_t inUse = 0;
}  // namespace

void setMemoryLimit(size_t bytes) { limit = bytes; }
size_t memoryInUse() { return inUse; }

void* tryAlloc(size_t bytes) {
  if (bytes > limit - inUse) return nullptr;
  void* p = std::malloc(bytes ? bytes : 1);
  if (p) inUse += bytes;
  return p;
}

void* tryRealloc(void* p, size_t oldBytes, size_t newBytes) {
  if (newBytes > oldBytes && newBytes - oldBytes > limit - inUse) return nullptr;
  void* q = std::realloc(p, newBytes ? newBytes : 1);
  if (q) inUse = inUse - oldBytes + newBytes;
  return q;
}

void release(void* p, size_t bytes) {
  if (!p) return;
  inUse -= bytes;
  std::free(p);
}

void* allocOrDie(size_t bytes) {
  void* p = tryAlloc(bytes);
  if (!p) outOfMemory();
  return p;
}

void* reallocOrDie(void* p, size_t oldBytes, size_t newBytes) {
  void* q = tryRealloc(p, oldBytes, newBytes);
  if (!q) outOfMemory();
  return q;
}

}  // namespace tal
