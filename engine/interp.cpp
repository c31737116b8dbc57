// Preparing the loaded image for the loop, and the machine's reset.
#include "engine/interp.h"

#include "engine/debuginfo.h"
#include "engine/ops.h"
#include "machine/calstack.h"
#include "machine/image.h"
#include "machine/instruct.h"
#include "machine/vars.h"
#include "runtime/memory.h"
#include "values/divisor.h"

namespace tal {

void prepareImage() {
  for (int32_t r = 0; r < nroutines; ++r) {
    Routine& rt = routines[r];
    for (int32_t i = 0; i < rt.count; ++i) {
      Instruction& in = rt.code[i];
      const Opcode& row = opcodes[in.opcode];
      if (row.instruction == I_DIV || row.instruction == I_REMAINDER) {
        in.reciprocal = 0;
        const TalObject* o = in.args[1];
        if (row.argtypes[1] == IMM && o->isInteger() && divisor::magnitudeOf(o->integer()) > 1)
          in.reciprocal = divisor::reciprocalOf(divisor::magnitudeOf(o->integer()));
        continue;
      }
      in.jump = nullptr;
      // A variable operand, or an immediate sequence, is looked at only
      // when the instruction runs; only jumps and calls are resolved.
      if (row.nargs == 0 || row.argtypes[0] != IMM || writesDestination(row.instruction) ||
          in.args[0]->isSequence())
        continue;
      OperandRole role = instructions[row.instruction].roles[0];
      int32_t n = integerOf(in.args[0]);
      if (role == R_LBL && n >= 1 && n <= rt.count) in.jump = rt.code + (n - 1);
      if (role == R_RTN && n >= 0 && n < nroutines) {
        in.jump = routines[n].code;
        in.routine = n;
      }
    }
  }
}

void resetMachine() {
  for (int32_t r = 0; r < nroutines; ++r) {
    Routine& rt = routines[r];
    if (!rt.code) continue;
    for (int32_t i = 0; i <= rt.count; ++i) {
      Instruction& in = rt.code[i];
      const Opcode& row = opcodes[in.opcode];
      for (int j = 0; j < row.nargs; ++j) {
        bool destination = j == 0 && writesDestination(row.instruction);
        if (row.argtypes[j] == IMM && !destination && in.args[j]) {
          in.args[j]->~TalObject();
          release(in.args[j], sizeof(TalObject));
        }
      }
      // A destination operand that names no variable keeps its immediate here.
      if (row.nargs == 1 && writesDestination(row.instruction) && in.args[1]) {
        in.args[1]->~TalObject();
        release(in.args[1], sizeof(TalObject));
      }
    }
    release(rt.code, (static_cast<size_t>(rt.count) + 1) * sizeof(Instruction));
  }
  release(routines, static_cast<size_t>(nroutines) * sizeof(Routine));
  routines = nullptr;
  nroutines = 0;
  for (int32_t i = 0; vars && i < nvars; ++i) vars[i].~TalObject();  // none made: LoadOptions
  release(vars, vars ? static_cast<size_t>(nvars) * sizeof(TalObject) : 0);
  vars = nullptr;
  nvars = 0;
  for (TalObject* v = stack; v < stackEnd; ++v) v->~TalObject();
  release(stack, static_cast<size_t>(stackEnd - stack) * sizeof(TalObject));
  stack = nullptr;
  stackTop = stackEnd = nullptr;
  release(callstack, static_cast<size_t>(callEnd - callstack) * sizeof(CallStack));
  callstack = nullptr;
  callTop = callEnd = nullptr;
  rv = nullptr;
  placePc = nullptr;
  rp = 0;
  clearDebugInfo();
  IX = 2000000000.0;
}

}  // namespace tal
