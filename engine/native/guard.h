#pragma once
// The only way from generated code into C++. Generated frames carry no
// unwind information, so no exception may pass through them: every handler
// and hook that native code calls goes through a guard that catches
// whatever it throws (the end of the program, a fault, out of memory, an
// exception of a host's own), keeps it in the machine (pending),
// and returns a sentinel. The native code then returns to its C++ entry,
// which throws it again.
#include <cstddef>
#include <cstdint>

#include "engine/native/native.h"
#include "engine/ops.h"
#include "machine/machine.h"

namespace tal::native {

// A handler run under a guard: the next instruction, or null when the
// handler threw (the exception is kept in m->pending).
using GuardedFn = Instruction* (*)(Machine* m, Instruction* pc) noexcept;

// The guarded form of every handler, indexed by InstructionId; the guard
// instruction's handler last (I_NONE).
extern const GuardedFn guardedHandlers[I_COUNT + 1];

// The stops the code itself decides on, before instruction pc: the budget
// used up, an interrupt. Each throws its stop under the guard, so it
// returns null.
enum StopFn : uint8_t { kBudgetStop, kInterruptStop };
inline constexpr size_t kStopFns = 2;
extern const GuardedFn guardedStops[kStopFns];

}  // namespace tal::native
