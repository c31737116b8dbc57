#include "engine/interp.h"

#include "engine/execute.h"
#include "machine/instruct.h"
#include "machine/vars.h"
#include "runtime/memory.h"

namespace tal {

TalObject* vars = nullptr;
int32_t nvars = 0;
Routine* routines = nullptr;
int32_t nroutines = 0;

int32_t currentIp(const Instruction* pc) {
  return static_cast<int32_t>(pc - routines[rp].code);
}

void resolveJumps() {
  // The integer an immediate stands for, when it stands for one.
  auto integerOf = [](const TalObject* v, int32_t* out) {
    if (v->isSequence()) return false;
    *out = v->type == T_INTEGER ? v->iVal : atomToInt(v->aVal);
    return true;
  };
  for (int32_t r = 0; r < nroutines; ++r) {
    Routine& rt = routines[r];
    for (int32_t i = 0; i < rt.count; ++i) {
      Instruction& in = rt.code[i];
      in.jump = nullptr;
      if (opcodes[in.opcode].argtypes[0] != IMM) continue;
      HandlerId h = opcodes[in.opcode].handler;
      int32_t n;
      if ((h == H_JMP || h == H_CJMP) && integerOf(in.args[0], &n) && n >= 1 && n <= rt.count)
        in.jump = rt.code + (n - 1);
      if (h == H_CALL && integerOf(in.args[0], &n) && n >= 0 && n < nroutines) {
        in.jump = routines[n].code;
        in.routine = n;
      }
    }
  }
}

void runCode() {
  execute<NoHooks>();
}

void resetMachine() {
  for (int32_t r = 0; r < nroutines; ++r) {
    Routine& rt = routines[r];
    if (!rt.code) continue;
    for (int32_t i = 0; i <= rt.count; ++i) {
      Instruction& in = rt.code[i];
      const Opcode& row = opcodes[in.opcode];
      for (int j = 0; j < row.nargs; ++j) {
        bool destination = j == 0 && writesDestination(row.handler);
        if (row.argtypes[j] == IMM && !destination) delete in.args[j];
      }
    }
    release(rt.code);
  }
  release(routines);
  routines = nullptr;
  nroutines = 0;
  for (int32_t i = 0; i < nvars; ++i) vars[i].~TalObject();
  release(vars);
  vars = nullptr;
  nvars = 0;
  for (TalObject* v = stack; v < stackEnd; ++v) v->~TalObject();
  release(stack);
  stack = nullptr;
  stackTop = stackEnd = nullptr;
  release(callstack);
  callstack = nullptr;
  callTop = callEnd = nullptr;
  rv = nullptr;
  rp = 0;
  IX = 2000000000.0;
}

}  // namespace tal
