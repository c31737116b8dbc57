// The machine's opcode table, filled by initOpcodes() from the constexpr rows
// of ops.h and the handlers of opers.h.
#include "engine/ops.h"

#include "engine/opers.h"

namespace tal {

Opcode opcodes[kOpcodeCount + 1];

namespace {

constexpr HandlerFn kHandlerFns[H_COUNT] = {
#define TAL_OP(first, Name, r0, r1, r2, operands, formula) Name,
#include "engine/opcodes.def"
#undef TAL_OP
};

}  // namespace

void initOpcodes() {
  for (int i = 0; i < kOpcodeCount; ++i) {
    const OpcodeRow& r = opcodeRow(i);
    opcodes[i] = Opcode{r.nargs, {r.kinds[0], r.kinds[1], r.kinds[2]}, kHandlerFns[r.handler], r.handler};
  }
  opcodes[kGuardOpcode] = Opcode{0, {NONE, NONE, NONE}, GUARD, H_COUNT};
}

}  // namespace tal
