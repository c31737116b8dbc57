#include "engine/native/guard.h"

#include <utility>

#include "engine/opers.h"

namespace tal::native {

namespace {

std::exception_ptr pending;
StepHook stepHook = nullptr;

template <HandlerFn F>
Instruction* guarded(Instruction* pc) noexcept {
  try {
    return F(pc);
  } catch (...) {
    pending = std::current_exception();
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

bool guardedStep(const Instruction* pc) noexcept {
  try {
    stepHook(pc);
    return true;
  } catch (...) {
    pending = std::current_exception();
    return false;
  }
}

bool (*const guardedStepEntry)(const Instruction* pc) noexcept = guardedStep;

std::exception_ptr takePending() {
  return std::exchange(pending, nullptr);
}

}  // namespace tal::native
