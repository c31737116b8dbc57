#pragma once
// The program image and the execution loop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/ops.h"
#include "values/talobject.h"

namespace tal {

// One decoded instruction. `args` is the operand array: immediates point to
// values owned by the instruction, variable operands into `vars`. A
// destination number is resolved once, by the loader, to its variable (an
// immediate never changes, so this is the same as reading it each time).
struct Instruction {
  const void* target;  // threaded-dispatch address, set when the loop starts
  TalObject* args[3];
  // Resolved when the loop starts, for an immediate jump target that names
  // an instruction of the routine, or an immediate routine number that names
  // a routine: that instruction or the routine's first; null otherwise (a
  // variable operand, or a bad one, which faults only when it is used).
  Instruction* jump;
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

// Index (0-based) of pc's instruction in the current routine.
int32_t currentIp(const Instruction* pc);

// The execution loop; never returns.
[[noreturn]] void runCode();

// Frees the program image and resets every machine register and stack, so
// that one process can load and run another program (tests, fuzzing).
void resetMachine();

}  // namespace tal
