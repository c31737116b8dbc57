// Fuzz target: arbitrary bytes go to the loader; a program that loads is run
// until it ends or the harness's budget runs out. Every end of the machine
// (END, ERR, a fault, an abort, out of memory) is turned into an exception
// by the stop hook, so one process runs input after input; whatever is not a
// diagnostic (a crash, a sanitizer report, a leak, a hang) is a finding.
//
// The budget belongs to the harness only: the machine itself keeps no step
// limit. Each step costs 1 plus one per 64 KiB the machine holds, because
// one instruction may walk every value it holds (a copy, a comparison, a
// print): that way a program that first fills memory and then loops over it
// still ends quickly, while the memory limit bounds any single step.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/execute.h"
#include "engine/loader.h"
#include "runtime/memory.h"
#include "runtime/output.h"
#include "runtime/stop.h"

namespace {

struct Stopped {};
struct OutOfBudget {};

constexpr int64_t kBudget = 20000;
constexpr size_t kMemoryLimit = size_t{64} << 20;
int64_t spent = 0;

struct FuzzHooks {
  static constexpr bool fuse = true;  // the fused pairs are what `run` executes
  static void step(const tal::Instruction*) {
    spent += 1 + static_cast<int64_t>(tal::memoryInUse() >> 16);
    if (spent > kBudget) throw OutOfBudget{};
  }
};

void discard(const char*, size_t) {}
void stopHook(tal::StopKind, int) { throw Stopped{}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tal::initOpcodes();
  tal::setOutputSink(discard);
  tal::setStopHook(stopHook);
  tal::setMemoryLimit(kMemoryLimit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tal::loadProgram(data, size);
    spent = 0;
    tal::execute<FuzzHooks>();
  } catch (const tal::LoadError&) {
  } catch (const Stopped&) {
  } catch (const OutOfBudget&) {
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
