// Preparing the loaded image for the loop.
#include "engine/interp.h"

#include "engine/ops.h"
#include "values/divisor.h"

namespace tal {

void prepareImage(Machine& m) {
  for (int32_t r = 0; r < m.nroutines; ++r) {
    Routine& rt = m.routines[r];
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
      if (role == R_RTN && n >= 0 && n < m.nroutines) {
        in.jump = m.routines[n].code;
        in.routine = n;
      }
    }
  }
}

}  // namespace tal
