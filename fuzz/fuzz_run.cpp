// Fuzz target: arbitrary bytes go to the loader; a program that loads is run
// until it ends or the harness's budget runs out. Every end of the machine
// (END, ERR, a fault, an abort, out of memory) is turned into an exception
// by the stop hook, so one process runs input after input; whatever is not a
// diagnostic (a crash, a sanitizer report, a leak, a hang) is a finding.
//
// The budget belongs to the harness only: the machine itself keeps no step
// limit. It is 20000 steps, and also a total of the bytes the program holds
// (beyond its loaded image) summed over its steps: one instruction may walk
// every value held (a copy, a comparison, a print, an element-wise
// operation), so a program that first builds a large or deep value and then
// loops over it must end quickly too. Building a value one level deeper per
// step costs quadratic time (every copy is deep); the held-bytes total keeps
// that to a few million allocations, while three steps at the full memory
// limit still fit, so the machine's out-of-memory path stays reachable. The
// memory limit bounds any single step.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "runtime/memory.h"
#include "runtime/output.h"
#include "runtime/stop.h"

namespace {

struct Stopped {};
struct OutOfBudget {};

constexpr int64_t kSteps = 20000;
constexpr size_t kMemoryLimit = size_t{16} << 20;
constexpr size_t kHeldBudget = 3 * kMemoryLimit;
int64_t steps = 0;
size_t image = 0;  // bytes of the loaded program
size_t held = 0;

struct FuzzHooks {
  static constexpr bool fuse = true;  // the fused pairs are what `run` executes
  static void step(const tal::Instruction*) {
    size_t inUse = tal::memoryInUse();
    held += inUse > image ? inUse - image : 0;
    if (++steps > kSteps || held > kHeldBudget) throw OutOfBudget{};
  }
};

void discard(const char*, size_t) {}
void stopHook(tal::StopKind, int) {
  throw Stopped{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tal::initOpcodes();
  tal::setOutputSink(discard);
  tal::setStopHook(stopHook);
  tal::setMemoryLimit(kMemoryLimit);
  return 0;
}

// Loads the bytes as a pipe would give them, their size not known ahead:
// 1 when they load, 0 when they are refused, -1 when memory ran out.
int loadAsStream(const uint8_t* data, size_t size) {
  int result = 1;
  try {
    tal::loadProgram(data, size, false);
  } catch (const tal::LoadError&) {
    result = 0;
  } catch (const Stopped&) {
    result = -1;
  }
  tal::resetMachine();
  return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A file loads from a pipe exactly when it loads from a regular file,
  // whose counts are also checked against the bytes left: the bytes owed
  // must never refuse a sound file.
  int streamed = loadAsStream(data, size);
  int known = 0;
  try {
    tal::loadProgram(data, size);
    known = 1;
    steps = 0;
    held = 0;
    image = tal::memoryInUse();
    tal::execute<FuzzHooks>();
  } catch (const tal::LoadError&) {
  } catch (const Stopped&) {
    if (known == 0) known = -1;  // out of memory while loading
  } catch (const OutOfBudget&) {
  }
  if (streamed >= 0 && known >= 0 && streamed != known) {
    std::fprintf(stderr, "loader: the file %s as a stream but %s with its size known\n",
                 streamed ? "loads" : "is refused", known ? "loads" : "is refused");
    std::abort();
  }
  tal::outFlush();
  tal::resetMachine();
  // Every byte the machine took must have been given back: an imbalance
  // would shift the memory limit for every later input.
  if (tal::memoryInUse() != 0) {
    std::fprintf(stderr, "memory accounting: %zu bytes still in use after reset\n", tal::memoryInUse());
    std::abort();
  }
  return 0;
}
