#pragma once
// The only way from generated code into C++. Generated frames carry no
// unwind information, so no exception may pass through them: every handler
// and hook that native code calls goes through a guard that catches
// whatever it throws (a stop hook turning the end of the machine into an
// exception, a fault, out of memory), keeps it in the machine (pending),
// and returns a sentinel. The native code then returns to its C++ entry,
// which throws it again.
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

// Runs the step hook (native.h) under a guard: false when it threw.
bool guardedStep(Machine* m, const Instruction* pc) noexcept;

}  // namespace tal::native
