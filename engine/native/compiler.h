#pragma once
// Code generation for x86-64: one pass over every routine of the loaded
// image into one code buffer. Layout:
//
//   entry    saves the callee-saved registers, loads the bases, jumps to
//            the address it is given
//   exit     restores them and returns to the C++ caller
//   routine  per instruction, in order: its fast path, or its generic form;
//            then the routine's guard; then the out-of-line slow paths
//
// Registers while native code runs: r12 holds the machine (its members at
// the fixed offsets of machine/machine.h), rbx its vars (variables are
// [rbx + disp32]); with a budget r13 holds the count (emitter.h). Inside a
// run (runs.cpp) r8, r10, r13 (unless it counts), r14, r15, rbp and
// xmm2-xmm15 hold variables, rdi the value stack's top and rsi the result
// register; the rest (rax, rcx, rdx, r9, r11, xmm0, xmm1) is scratch, and
// outside a run everything but r12, rbx and the count is. The stack stays
// aligned for calls into C++.
#include <asmjit/x86.h>

#include <cstddef>
#include <vector>

#include "engine/native/native.h"
#include "machine/image.h"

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

// Emits the whole program into `code` (initialised for the host). The entry
// is at offset 0. `offsets` gets where every instruction's code starts; the
// caller turns them into addresses (Instruction::target) once the code is
// placed. `marks`, when given, gets every piece of code in order. False on
// any emitter error.
bool emitProgram(Machine& m, asmjit::CodeHolder& code, const Options& options,
                 std::vector<CodeOffset>& offsets, std::vector<CodeMark>* marks);

}  // namespace tal::native
