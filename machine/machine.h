#pragma once
// The machine: everything a running program changes, in one object. A
// process may hold several, each run by one thread at a time; they share
// nothing but constant tables (the opcode table, the handlers).
//
// The loader builds the image into a machine (engine/loader.h), the loop and
// the native tier run it, the handlers and the operations of machine/ take
// it as their first argument. Nothing outside the machine holds the
// program's state.
//
// Layout. Generated code holds the machine's address in one base register
// and reaches the members below at fixed offsets (kMachine*, checked by
// static_asserts): the ones it touches come first, each within a one-byte
// displacement, pointers before 32-bit fields so that no padding moves them.
// A back end reads these constants, never offsetof of its own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "machine/calstack.h"
#include "machine/image.h"
#include "runtime/memory.h"
#include "runtime/output.h"
#include "values/talobject.h"

namespace tal {

inline constexpr uint64_t kNoBudget = UINT64_MAX;

struct ProgramNames;  // engine/debuginfo.h

struct Machine {
  // ---- Reached by generated code: keep the order and the kMachine* below.
  TalObject* vars = nullptr;      // variable n is vars[n-1]
  TalObject* rv = nullptr;        // the result register, null before any setrv
  TalObject* stack = nullptr;     // the value stack: stack up to stackTop,
  TalObject* stackTop = nullptr;  // the top last; stackEnd ends the array
  TalObject* stackEnd = nullptr;
  CallStack* callstack = nullptr;  // the call stack: frames from callstack up
  CallStack* callTop = nullptr;    // to callTop, the top last; callEnd ends
  CallStack* callEnd = nullptr;    // the array
  // The instructions the budget still allows this run (when one is set).
  uint64_t stepsLeft = 0;
  int32_t rp = 0;  // the current routine
  // Set by interrupt(), from any thread; the run stops at its next check
  // (engine/run.h) and clears it.
  std::atomic<uint8_t> interrupted{0};
  int32_t nvars = 0;
  // While generated code runs: the native stack pointer at its entry, where
  // its exit goes back to from any depth of native calls.
  void* nativeStack = nullptr;
  // The end of the frames generated code enters and leaves by native calls
  // and returns: callstack + min(capacity, kNativeCallFrames); a frame at or
  // above it is made or popped by a jump (or, at callEnd, by growing).
  CallStack* callNative = nullptr;

  // ---- The rest of the image and of the running state.
  Routine* routines = nullptr;  // entry 0 is the entry routine
  int32_t nroutines = 0;        // N + 1
  // The most calls that may be active at once; a call beyond it is the
  // fault "call stack overflow at depth N". A setting: reset keeps it.
  int32_t maxCallDepth = kDefaultCallDepth;
  // The instruction whose operation runs out of line, for the place of its
  // diagnostics: a handler sets it before it calls an operation that may
  // stop the machine or warn (the fast paths never do), and fault() sets it
  // itself. Any tier that calls the operations keeps it the same way.
  const Instruction* placePc = nullptr;
  // The random generator's state (values/talobject.h).
  double IX = kRandomSeed;
  // The memory the machine holds, and its limit (a setting).
  Heap heap;
  // Its standard output, and where it goes (a setting).
  Output out;
  // Called for each diagnostic that does not stop the program (a relational
  // comparison with a sequence on the left) after its line went to `out`,
  // with its words ("can't ce sequences."); placePc is its instruction. A
  // setting; none by default.
  void (*onWarning)(void* context, const Machine& m, const char* message) = nullptr;
  void* warningContext = nullptr;
  // The most instructions a run may execute (Budget when it would pass
  // them); kNoBudget for none. A setting.
  uint64_t budget = kNoBudget;
  // The names and source places of the program's debug section, kept by
  // the loader (engine/debuginfo.h) and freed with the image through
  // releaseNames; null when there is none.
  ProgramNames* names = nullptr;
  void (*releaseNames)(ProgramNames* names) = nullptr;
  // What a handler called from generated code threw, kept while the code
  // returns to its C++ entry, which throws it again (engine/native/guard.h).
  std::exception_ptr pending;

  Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  ~Machine() { releaseStorage(); }

  // The number of values on the value stack.
  int32_t stackSize() const { return static_cast<int32_t>(stackTop - stack); }

  // Asks the running program (or, when none runs, the next run) to stop at
  // its next check with the Interrupt stop. Safe from any thread.
  void interrupt() { interrupted.store(1, std::memory_order_relaxed); }

  // Writes out what `out` holds, frees the image and both stacks, and makes
  // the machine anew: no program, every register as at the start. The
  // settings (the memory limit, maxCallDepth, the budget, the output's sink,
  // onWarning) and a pending interrupt stay.
  void reset();

  // The state as at the start of the program, its image kept: every
  // variable integer 0, both stacks empty (a free slot of the value stack
  // holds integer 0, as a pop leaves it), no result register, routine 0,
  // the random generator at its seed. Sound because a run never changes
  // the image (an immediate is never written). The settings, the output
  // and a pending interrupt stay.
  void restart();

 private:
  void releaseStorage();
};

// The offsets generated code uses (bytes from the machine's address).
inline constexpr int32_t kMachineVars = 0;
inline constexpr int32_t kMachineRv = 8;
inline constexpr int32_t kMachineStack = 16;
inline constexpr int32_t kMachineStackTop = 24;
inline constexpr int32_t kMachineStackEnd = 32;
inline constexpr int32_t kMachineCallstack = 40;
inline constexpr int32_t kMachineCallTop = 48;
inline constexpr int32_t kMachineCallEnd = 56;
inline constexpr int32_t kMachineStepsLeft = 64;
inline constexpr int32_t kMachineRp = 72;
inline constexpr int32_t kMachineInterrupted = 76;
inline constexpr int32_t kMachineNativeStack = 88;
inline constexpr int32_t kMachineCallNative = 96;

static_assert(std::is_standard_layout_v<Machine>, "generated code reaches the machine at fixed offsets");
static_assert(
    offsetof(Machine, vars) == kMachineVars && offsetof(Machine, rv) == kMachineRv &&
        offsetof(Machine, stack) == kMachineStack && offsetof(Machine, stackTop) == kMachineStackTop &&
        offsetof(Machine, stackEnd) == kMachineStackEnd &&
        offsetof(Machine, callstack) == kMachineCallstack && offsetof(Machine, callTop) == kMachineCallTop &&
        offsetof(Machine, callEnd) == kMachineCallEnd && offsetof(Machine, stepsLeft) == kMachineStepsLeft &&
        offsetof(Machine, rp) == kMachineRp && offsetof(Machine, interrupted) == kMachineInterrupted &&
        sizeof(Machine::interrupted) == 1 && offsetof(Machine, nativeStack) == kMachineNativeStack &&
        offsetof(Machine, callNative) == kMachineCallNative,
    "the kMachine* offsets name the members");
static_assert(kMachineCallNative + sizeof(void*) <= 128,
              "every offset generated code uses fits a one-byte displacement");

// Index (0-based) of pc's instruction in the current routine: the machine
// register ip, which the loop keeps as pc and computes only for places.
inline int32_t currentIp(const Machine& m, const Instruction* pc) {
  return static_cast<int32_t>(pc - m.routines[m.rp].code);
}

}  // namespace tal
