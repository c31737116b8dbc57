#include "engine/native/guard.h"

#include <exception>

#include "engine/opers.h"

namespace tal::native {

namespace {

StepHook stepHook = nullptr;

template <HandlerFn F>
Instruction* guarded(Machine* m, Instruction* pc) noexcept {
  try {
    return F(*m, pc);
  } catch (...) {
    m->pending = std::current_exception();
    return nullptr;
  }
}

}  // namespace

const GuardedFn guardedHandlers[I_COUNT + 1] = {
#define TAL_OP(first, Name, r0, r1, r2, ...) guarded<Name>,
#include "engine/opcodes.def"
#undef TAL_OP
    guarded<GUARD>};

void setStepHook(StepHook hook) {
  stepHook = hook;
}

bool guardedStep(Machine* m, const Instruction* pc) noexcept {
  try {
    stepHook(pc);
    return true;
  } catch (...) {
    m->pending = std::current_exception();
    return false;
  }
}

}  // namespace tal::native
