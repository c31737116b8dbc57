// The machine's allocator: every block of values, stacks and the program
// image is counted by the size asked for, so that exhaustion has one report
// and a cap applies at the same point on every run.
#include "runtime/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/stop.h"

namespace tal {

namespace {

// Sizes this close to SIZE_MAX are never asked for in earnest; refusing them
// keeps blockCharge from wrapping around.
constexpr size_t kLargest = SIZE_MAX / 2;

void* userOf(void* block) {
  return static_cast<char*>(block) + kBlockHeader;
}
void* blockOf(void* p) {
  return static_cast<char*>(p) - kBlockHeader;
}
Heap* heapOf(void* p) {
  Heap* h;
  std::memcpy(&h, blockOf(p), sizeof h);
  return h;
}

}  // namespace

void* Heap::tryAlloc(size_t bytes) {
  if (bytes > kLargest || !fits(blockCharge(bytes))) return nullptr;
  void* block = std::malloc(bytes + kBlockHeader);
  if (!block) return nullptr;
  Heap* self = this;
  std::memcpy(block, &self, sizeof self);
  inUse_ += blockCharge(bytes);
  return userOf(block);
}

void* Heap::tryRealloc(void* p, size_t oldBytes, size_t bytes) {
  if (!p) return tryAlloc(bytes);
  if (bytes > kLargest) return nullptr;
  size_t old = blockCharge(oldBytes), charge = blockCharge(bytes);
  if (charge > old && !fits(charge - old)) return nullptr;
  void* block = std::realloc(blockOf(p), bytes + kBlockHeader);  // the header moves with it
  if (!block) return nullptr;
  inUse_ = inUse_ - old + charge;
  return userOf(block);
}

void release(void* p, size_t bytes) {
  if (!p) return;
  heapOf(p)->inUse_ -= blockCharge(bytes);
  std::free(blockOf(p));
}

void* Heap::alloc(size_t bytes) {
  void* p = tryAlloc(bytes);
  if (!p) outOfMemory();
  return p;
}

void* Heap::realloc(void* p, size_t oldBytes, size_t bytes) {
  void* q = tryRealloc(p, oldBytes, bytes);
  if (!q) outOfMemory();
  return q;
}

namespace {

// The lowest memory.max (cgroup v2) or memory.limit_in_bytes (v1) of this
// process's cgroup and its ancestors; SIZE_MAX when there is none.
size_t cgroupLimit() {
  size_t best = SIZE_MAX;
  FILE* f = std::fopen("/proc/self/cgroup", "r");
  if (!f) return best;
  // Lines read onto the heap: the C++ stack stays small wherever this runs.
  char* line = nullptr;
  size_t room = 0;
  while (::getline(&line, &room, f) >= 0) {
    // "0::/path" (v2) or "N:memory:/path" (v1; the controller list may
    // name several controllers).
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = s.substr(a + 1, b - a - 1), path = s.substr(b + 1);
    std::string root, file;
    if (controllers.empty()) {
      root = "/sys/fs/cgroup";
      file = "/memory.max";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      root = "/sys/fs/cgroup/memory";
      file = "/memory.limit_in_bytes";
    } else {
      continue;
    }
    for (;;) {
      std::string dir = root + (path == "/" ? "" : path);
      if (FILE* m = std::fopen((dir + file).c_str(), "r")) {
        unsigned long long v;
        if (std::fscanf(m, "%llu", &v) == 1 && v < SIZE_MAX) best = std::min(best, static_cast<size_t>(v));
        std::fclose(m);  // "max" (no limit) reads as no number
      }
      if (path.empty() || path == "/") break;
      size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  std::free(line);
  std::fclose(f);
  return best;
}

}  // namespace

size_t hostMemoryLimit() {
  size_t m = SIZE_MAX;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0 && static_cast<size_t>(pages) <= SIZE_MAX / static_cast<size_t>(page))
    m = static_cast<size_t>(pages) * static_cast<size_t>(page);
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit rl;
    if (::getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < SIZE_MAX)
      m = std::min(m, static_cast<size_t>(rl.rlim_cur));
  }
  m = std::min(m, cgroupLimit());
  if (m == SIZE_MAX) return m;
  // The margin covers what the count does not see: the program's code and
  // libraries, the C++ stack, buffers and the allocator's fragmentation.
  size_t margin = std::min(m / 2, (size_t{32} << 20) + m / 16);
  return m - margin;
}

bool parseSize(const char* text, size_t* out) {
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  size_t v = 0;
  const char* p = text;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    auto d = static_cast<size_t>(*p - '0');
    if (v > (SIZE_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  int shift = 0;
  switch (std::toupper(static_cast<unsigned char>(*p))) {
    case 'K':
      shift = 10;
      break;
    case 'M':
      shift = 20;
      break;
    case 'G':
      shift = 30;
      break;
    case 'T':
      shift = 40;
      break;
    case '\0':
      break;
    default:
      return false;
  }
  if (shift) ++p;
  if (*p == 'i' && shift) ++p;
  if (*p == 'B' || (*p == 'b' && shift)) ++p;
  if (*p != '\0') return false;
  if (shift && v > (SIZE_MAX >> shift)) return false;
  *out = v << shift;
  return true;
}

}  // namespace tal
