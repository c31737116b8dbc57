#pragma once
// The program image: the variables, the routine table with its decoded
// instructions, and the current position (routine rp; the loop keeps the
// current instruction in its pc). Built once by the loader.
#include <cstdint>

#include "values/talobject.h"

namespace tal {

// One decoded instruction. `args` is the operand array: immediates point to
// values owned by the instruction, variable operands into `vars`. A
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
  int32_t routine;  // the routine number of a resolved call
};

struct Routine {
  Instruction* code;  // count instructions, then the guard
  int32_t count;
};

extern TalObject* vars;  // variable n is vars[n-1]
extern int32_t nvars;
extern Routine* routines;  // entry 0 is the entry routine
extern int32_t nroutines;  // N + 1
extern int32_t rp;         // the current routine

// Index (0-based) of pc's instruction in the current routine.
inline int32_t currentIp(const Instruction* pc) {
  return static_cast<int32_t>(pc - routines[rp].code);
}

}  // namespace tal
