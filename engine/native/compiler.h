#pragma once
// Code generation: the interface between the tier's entry (native.cpp) and
// its code generator (gen.h, which says how the code is laid out).
#include <asmjit/core.h>

#include <cstddef>
#include <vector>

#include "engine/native/native.h"
#include "machine/machine.h"

namespace tal::native {

// A program of more instructions than this is compiled lean, so that
// compile time stays well under a second per million instructions: no runs,
// and fast paths only for the control flow (jumps, calls, returns); every
// other instruction is its generic form.
inline constexpr int64_t kLeanAbove = 100000;

// Where an instruction's code starts, from the start of the text section.
struct CodeOffset {
  Instruction* pc;
  size_t offset;
};

// Where a piece of code starts (CodePiece, with the offset from the start of
// the text section); the piece runs to the next mark.
struct CodeMark {
  int32_t routine;
  int32_t instruction;
  size_t offset;
};

struct ExitTable;

// Emits the whole program into `code` (initialised for the host). The entry
// is at offset 0. `offsets` gets where every instruction's code starts; the
// caller turns them into addresses (Instruction::target) once the code is
// placed. `marks`, when given, gets every piece of code in order. `exits`
// gets the exits' records, which the code refers to: it must live as long
// as the code. `far`: every branch in the long form where the back end has
// two (Masm::shortBranches). False on any emitter error.
bool emitProgram(Machine& m, asmjit::CodeHolder& code, const Options& options,
                 std::vector<CodeOffset>& offsets, std::vector<CodeMark>* marks, ExitTable& exits, bool far);

}  // namespace tal::native
