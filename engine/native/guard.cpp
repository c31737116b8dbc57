/*
 * A template turns each handler into a noexcept function that calls it inside a try block, and two
 * tables hold the results, one for instructions and one for stops.
 */
#include "engine/native/guard.h"

#include <exception>

#include "engine/opers.h"
#include "machine/instruct.h"

namespace tal::native {

namespace {

template <HandlerFn F>
Instruction* guarded(Machine* m, Instruction* pc) noexcept {
  try {
    return F(*m, pc);
  } catch (...) {
    m->pending = std::current_exception();
    return nullptr;
  }
}

Instruction* budgetStop(Machine& m, Instruction* pc) {
  budgetUsedUp(m, pc);
}

Instruction* interruptStop(Machine& m, Instruction* pc) {
  interruptedAt(m, pc);
}

}  // namespace

// The rows follow the order of opcodes.def, so that order must match InstructionId for an index to
// find its own handler.
const GuardedFn guardedHandlers[I_COUNT + 1] = {
#define TAL_OP(first, Name, r0, r1, r2, ...) guarded<Name>,
#include "engine/opcodes.def"
#undef TAL_OP
    guarded<GUARD>};

const GuardedFn guardedStops[kStopFns] = {guarded<budgetStop>, guarded<interruptStop>};

}  // namespace tal::native
