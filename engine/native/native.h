#pragma once
// The native tier: the loaded program compiled to machine code, run in
// place of the interpreter with the same behaviour, bit for bit.
//
// Every instruction has a generic form, a call of the very handler the
// interpreter runs (through a guard, see guard.h). The code that normally
// runs is each routine's regions (gen.h): variables in registers with the
// kinds the kind analysis gives them (or speculated and guarded), each
// instruction inline for those kinds, leaving through an exit (exits.h)
// for the generic form of the instruction whose case it does not take.
// Immediate jump and call targets are native jumps and calls; a target that
// only the running program knows (a label or routine in a variable, a
// return) goes through the address of its instruction's code, kept in
// Instruction::target, with the same checks and faults as the interpreter.
// A generic form runs with the machine as the interpreter has it, so a
// fault names the same place.
//
// The code is compiled for one machine's image (the instructions' addresses
// and the immediates are constants of the code); everything the program
// changes is reached from the machine, whose address the code keeps in one
// base register.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/result.h"
#include "machine/machine.h"

namespace tal::native {

// True when this build carries the tier and the host can run it.
bool supported();

// A piece of the compiled code: the code of one instruction of a routine,
// or, with instruction -1, code of the routine that belongs to none (the
// exits of runs); routine -1 is the program's entry and exit. An
// instruction's code may be in several pieces (its inline form, its slow
// path, its plain form beside a run). Pieces do not overlap, and together
// they are the whole code.
struct CodePiece {
  int32_t routine;
  int32_t instruction;  // 0-based; the routine's count: past its last
  uintptr_t start;
  size_t size;
};

struct Stats {
  int64_t instructions = 0;
  int32_t routines = 0;
  double milliseconds = 0;
  size_t codeBytes = 0;
  std::vector<CodePiece> pieces;  // with Options::pieces, in address order
};

struct Options {
  // Say where the code of every instruction is (Stats::pieces), as a
  // profiler's map of the code needs it.
  bool pieces = false;
  // A test's switch: where the kind analysis leaves a variable's kind open,
  // speculate this kind (T_INTEGER, T_ATOM, T_SEQUENCE) instead of the one
  // the code would choose; 0 chooses. Only the speed may change.
  int32_t speculate = 0;
};

// The compiled code of one machine's image: pages of its own, readable and
// executable, freed with the Code (or by release) before the image is freed
// or replaced.
struct ExitTable;

class Code {
 public:
  Code();
  ~Code();
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  // Compiles the image loaded into m (a validated image: the loader has
  // checked every opcode, operand and variable number). False when the tier
  // cannot take it (not supported, or the code could not be made); the
  // interpreter runs it instead. When m has a budget the code counts every
  // instruction against it (gen.h), and stops at the same instruction
  // as the interpreter; without one it has no count at all.
  bool compile(Machine& m, const Options& options, Stats* stats);

  // Runs the compiled program on m from the first instruction of routine 0
  // to its end, which is the result, as the interpreter's would be. Code
  // compiled without a budget for a machine that has one now runs the
  // program with the interpreter. An exception of the machine's host (its
  // output's sink) comes out of here.
  Result run(Machine& m);

  void release();

 private:
  using Entry = void (*)(Machine* m, const void* target);
  Entry entry_ = nullptr;
  size_t bytes_ = 0;                  // the mapping's length
  bool counting_ = false;             // compiled with a budget
  std::unique_ptr<ExitTable> exits_;  // the records the code's exits read
};

}  // namespace tal::native
