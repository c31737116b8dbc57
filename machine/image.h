#pragma once
// The records of the program image: decoded instructions and routines. The
// image itself (the variables, the routine table) is part of the machine
// (machine/machine.h), which the loader builds it into.
#include <cstdint>

#include "values/talobject.h"

namespace tal {

// One decoded instruction. `args` is the operand array: immediates point to
// values owned by the instruction (bit j of `owned` set for args[j]),
// variable operands into the machine's `vars`. A
// destination number is resolved once, by the loader, to its variable (an
// immediate never changes, so this is the same as reading it each time).
struct Instruction {
  // The code that executes this instruction in the tier that runs the
  // program: its dispatch slot in the threaded loop, its machine code in the
  // native tier. Set when the tier starts; unused by the portable loop.
  const void* target;
  TalObject* args[3];
  union {
    // Resolved when the loop starts, for an immediate jump target that names
    // an instruction of the routine, or an immediate routine number that
    // names a routine: that instruction or the routine's first; null
    // otherwise (a variable operand, or a bad one, which faults only when it
    // is used).
    Instruction* jump;
    // div and remainder: set when the loop starts, for an immediate integer
    // divisor d other than 0, 1 and -1, to the reciprocal of |d|
    // (values/divisor.h) by which the loop divides; 0 otherwise.
    uint64_t reciprocal;
  };
  uint16_t opcode;
  uint8_t owned;    // bit j: args[j] is an immediate this instruction owns
  int32_t routine;  // the routine number of a resolved call
};

struct Routine {
  Instruction* code;  // count instructions, then the guard
  int32_t count;
};

}  // namespace tal
