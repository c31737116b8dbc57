#include "engine/ops.h"

#include "engine/opers.h"

namespace tal {

Opcode opcodes[kOpcodeCount + 1];

const HandlerInfo handlers[H_COUNT] = {
#define TAL_HANDLER(Name, r0, r1, r2) {#Name, {R_##r0, R_##r1, R_##r2}},
#include "engine/opcodes.def"
#undef TAL_HANDLER
};

namespace {

struct Row {
  int opcode;
  int nargs;
  int kinds[3];
  HandlerFn run;
  HandlerId handler;
};

constexpr Row rows[] = {
#define TAL_ROW(op, Name, n, k0, k1, k2) {op, n, {k0, k1, k2}, Name, H_##Name},
#include "engine/opcodes.def"
#undef TAL_ROW
};

static_assert(sizeof rows / sizeof rows[0] == kOpcodeCount, "the table has 114 rows");

constexpr bool rowsInOrder() {
  for (int i = 0; i < kOpcodeCount; ++i)
    if (rows[i].opcode != i) return false;
  return true;
}
static_assert(rowsInOrder(), "rows are listed in opcode order");

}  // namespace

void initOpcodes() {
  for (int i = 0; i < kOpcodeCount; ++i) {
    const Row& r = rows[i];
    opcodes[i] = Opcode{r.nargs, {r.kinds[0], r.kinds[1], r.kinds[2]}, r.run, r.handler};
  }
  opcodes[kGuardOpcode] = Opcode{0, {NONE, NONE, NONE}, GUARD, H_COUNT};
}

}  // namespace tal
