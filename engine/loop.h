#pragma once
// The execution loop, written once for every embedder. hooks.step(m, pc)
// runs before each instruction: `run` passes hooks that do nothing, which
// the compiler removes entirely (loop.cpp), or the budget's, which count;
// the tracer passes its own. The loop ends only by a Stop, which execute
// turns into the run's Result (engine/result.h).
//
// With TAL_THREADED (GCC and Clang) each instruction holds the address of its
// handler's code in the loop and every handler ends in its own indirect jump;
// otherwise the loop calls the handler of the opcode table row, the portable
// form. Both run the same handler bodies. Fused runs (fusions.def) are used
// by the threaded form when the hooks allow them.
#include "engine/fusion.h"
#include "engine/interp.h"
#include "engine/opers.h"
#include "engine/result.h"
#include "machine/machine.h"

namespace tal {

struct NoHooks {
  static constexpr bool fuse = true;  // may run several instructions as one step
  void step(Machine&, const Instruction*) {}
};

// Counts the instructions of a run against the machine's budget: the
// Budget stop before the first one beyond it (the guard after a routine's
// last instruction is none). Every instruction is its own step, in both
// tiers alike.
struct BudgetHooks {
  static constexpr bool fuse = false;
  void step(Machine& m, const Instruction* pc) {
    if (pc->opcode == kGuardOpcode) return;
    if (m.stepsLeft == 0) budgetUsedUp(m, pc);
    --m.stepsLeft;
  }
};

// The interpreter as `run` runs it: without hooks, or counting when the
// machine has a budget. (loop.cpp)
Result interpret(Machine& m);

// The loop itself, from the first instruction of routine 0.
template <class Hooks>
[[noreturn]] void loop(Machine& m, Hooks& hooks) {
  prepareImage(m);
  m.rp = 0;
  // An interrupt asked before the run stops it before its first
  // instruction, as in native code.
  Instruction* pc = arrive(m, m.routines[0].code);
#if TAL_THREADED
  // The dispatch slots: one per instruction, the guard, one per fusion.
  static const void* const slots[I_COUNT + 1 + F_COUNT] = {
#define TAL_OP(first, Name, r0, r1, r2, ...) &&L_##Name,
#include "engine/opcodes.def"
#undef TAL_OP
      &&L_GUARD,
#define TAL_FUSION(Name, A, B, C) &&L_##Name,
#include "engine/fusions.def"
#undef TAL_FUSION
  };
  for (int32_t r = 0; r < m.nroutines; ++r) {
    Routine& rt = m.routines[r];
    for (int32_t i = 0; i <= rt.count; ++i) {
      int f = Hooks::fuse ? matchFusion(rt.code, i, rt.count) : -1;
      rt.code[i].target = f >= 0 ? slots[I_COUNT + 1 + f] : slots[opcodes[rt.code[i].opcode].instruction];
    }
  }
#define TAL_NEXT()     \
  do {                 \
    hooks.step(m, pc); \
    goto * pc->target; \
  } while (0)
  TAL_NEXT();
#define TAL_OP(first, Name, r0, r1, r2, ...) \
  L_##Name : pc = Name(m, pc);               \
  TAL_NEXT();
#include "engine/opcodes.def"
#undef TAL_OP
#define TAL_FUSION(Name, A, B, C) \
  L_##Name : pc = Name(m, pc);    \
  TAL_NEXT();
#include "engine/fusions.def"
#undef TAL_FUSION
L_GUARD:
  GUARD(m, pc);
  __builtin_unreachable();
#undef TAL_NEXT
#else
  for (;;) {
    hooks.step(m, pc);
    pc = kHandlers[opcodes[pc->opcode].instruction](m, pc);
  }
#endif
}

// Runs the image loaded into m under the hooks; every end is the result.
// An exception of the hooks' own passes through.
template <class Hooks>
Result execute(Machine& m, Hooks& hooks) {
  m.stepsLeft = m.budget;
  return boundedRun(m, [&] { loop(m, hooks); });
}

}  // namespace tal
