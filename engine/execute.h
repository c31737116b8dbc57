#pragma once
// The execution loop, written once for every embedder. Hooks::step(pc) runs
// before each instruction: `run` passes hooks that do nothing, which the
// compiler removes entirely; the tracer passes its own.
//
// With TAL_THREADED (GCC and Clang) each instruction holds the address of its
// handler's code in the loop and every handler ends in its own indirect jump;
// otherwise the loop calls the handler of the opcode table row, the portable
// form. Both run the same handler bodies.
#include "engine/interp.h"
#include "engine/opers.h"

namespace tal {

struct NoHooks {
  static constexpr bool fuse = true;  // may run two instructions as one step
  static void step(const Instruction*) {}
};

// Resolves every immediate jump target that names an instruction of its
// routine, so that taken jumps need no conversion or check.
void resolveJumps();

template <class Hooks>
[[noreturn]] void execute() {
  resolveJumps();
  rp = 0;
  Instruction* pc = routines[0].code;
#if TAL_THREADED
  static const void* const labels[H_COUNT + 1] = {
#define TAL_HANDLER(Name, r0, r1, r2) &&L_##Name,
#include "engine/opcodes.def"
#undef TAL_HANDLER
      &&L_GUARD};
  for (int32_t r = 0; r < nroutines; ++r) {
    Routine& rt = routines[r];
    for (int32_t i = 0; i <= rt.count; ++i) {
      HandlerId h = opcodes[rt.code[i].opcode].handler;
      const void* target = labels[h];
      if (Hooks::fuse && i + 1 < rt.count) {
        HandlerId next = opcodes[rt.code[i + 1].opcode].handler;
        HandlerId third = i + 2 < rt.count ? opcodes[rt.code[i + 2].opcode].handler : H_COUNT;
#define TAL_FUSED(A, B) \
  if (h == H_##A && next == H_##B) target = &&L_##A##_##B;
        TAL_CHAINS(TAL_FUSED)
#undef TAL_FUSED
#define TAL_FUSED(C) \
  if (h == H_##C && next == H_CJMP) target = &&L_##C##_CJMP;
        TAL_COMPARE_JUMPS(TAL_FUSED)
#undef TAL_FUSED
#define TAL_FUSED(A, C) \
  if (h == H_##A && next == H_##C && third == H_CJMP) target = &&L_##A##_##C##_CJMP;
        TAL_STEP_JUMPS(TAL_FUSED)
#undef TAL_FUSED
      }
      rt.code[i].target = target;
    }
  }
#define TAL_NEXT()     \
  do {                 \
    Hooks::step(pc);   \
    goto * pc->target; \
  } while (0)
  TAL_NEXT();
#define TAL_HANDLER(Name, r0, r1, r2) \
  L_##Name : pc = Name(pc);           \
  TAL_NEXT();
#include "engine/opcodes.def"
#undef TAL_HANDLER
#define TAL_FUSED(A, B)           \
  L_##A##_##B : pc = A##_##B(pc); \
  TAL_NEXT();
  TAL_CHAINS(TAL_FUSED)
#undef TAL_FUSED
#define TAL_FUSED(C)                \
  L_##C##_CJMP : pc = C##_CJMP(pc); \
  TAL_NEXT();
  TAL_COMPARE_JUMPS(TAL_FUSED)
#undef TAL_FUSED
#define TAL_FUSED(A, C)                         \
  L_##A##_##C##_CJMP : pc = A##_##C##_CJMP(pc); \
  TAL_NEXT();
  TAL_STEP_JUMPS(TAL_FUSED)
#undef TAL_FUSED
L_GUARD:
  GUARD(pc);
  __builtin_unreachable();
#undef TAL_NEXT
#else
  for (;;) {
    Hooks::step(pc);
    pc = opcodes[pc->opcode].run(pc);
  }
#endif
}

}  // namespace tal
