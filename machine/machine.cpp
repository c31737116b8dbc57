// The machine's storage: the image and both stacks, freed as a whole.
#include "machine/machine.h"

#include <memory>

#include "runtime/memory.h"

namespace tal {

// Each size given to release is worked out again from the counts and end pointers, so these must
// still match what was allocated.
void Machine::releaseStorage() {
  if (names) releaseNames(names);
  for (int32_t r = 0; r < nroutines; ++r) {
    Routine& rt = routines[r];
    if (!rt.code) continue;
    // The bound is inclusive because the guard sits after the last instruction: a count of 3 means
    // 4 records to visit and free.
    for (int32_t i = 0; i <= rt.count; ++i) {
      Instruction& in = rt.code[i];
      // Only immediates are freed here; the other operands point into vars, which is destroyed
      // below. An owned of 5 (binary 101) frees args[0] and args[2].
      for (int j = 0; j < 3; ++j)
        if (in.owned & (1u << j)) {
          in.args[j]->~TalObject();
          release(in.args[j], sizeof(TalObject));
        }
    }
    release(rt.code, (static_cast<size_t>(rt.count) + 1) * sizeof(Instruction));
  }
  release(routines, static_cast<size_t>(nroutines) * sizeof(Routine));
  // An image loaded for showing only has nvars but no variables.
  for (int32_t i = 0; vars && i < nvars; ++i) vars[i].~TalObject();
  release(vars, vars ? static_cast<size_t>(nvars) * sizeof(TalObject) : 0);
  // Runs to stackEnd, not stackTop, because growStack constructs a TalObject in every slot up to
  // the capacity.
  for (TalObject* v = stack; v < stackEnd; ++v) v->~TalObject();
  release(stack, static_cast<size_t>(stackEnd - stack) * sizeof(TalObject));
  release(callstack, static_cast<size_t>(callEnd - callstack) * sizeof(CallStack));
}

// Rebuilds the machine in place, so pointers to it keep their address while the image and both
// stacks go. Flushing comes first, so that buffered output is written and an error from that write
// is among the settings carried over.
void Machine::reset() {
  out.flush();
  // The settings, and a pending interrupt.
  size_t limit = heap.limit();
  int32_t depth = maxCallDepth;
  uint64_t steps = budget;
  Output::Sink sink = out.sink();
  void* context = out.sinkContext();
  bool lines = out.lines();
  int error = out.error();
  auto warn = onWarning;
  void* warnContext = warningContext;
  uint8_t interrupt = interrupted.load(std::memory_order_relaxed);
  std::destroy_at(this);  // frees the storage
  std::construct_at(this);
  heap.setLimit(limit);
  maxCallDepth = depth;
  budget = steps;
  out.setSink(sink, context, lines);
  if (error) out.fail(error);
  onWarning = warn;
  warningContext = warnContext;
  interrupted.store(interrupt, std::memory_order_relaxed);
}

// Keeps the image, the settings and the grown arrays for the next run. A pending interrupt is left
// set, so it stops that run.
void Machine::restart() {
  for (int32_t i = 0; vars && i < nvars; ++i) vars[i].setInteger(0);
  while (stackTop != stack) (--stackTop)->setInteger(0);
  // Frames own nothing, so moving the top back drops them all.
  callTop = callstack;
  rv = nullptr;
  rp = 0;
  placePc = nullptr;
  IX = kRandomSeed;
  pending = nullptr;
}

}  // namespace tal
