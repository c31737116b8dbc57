#pragma once
// The disassembler: prints a loaded program image as text the assembler reads
// back. The program is loaded by the machine's own loader (engine/loader.h),
// so a malformed file gets the same diagnostic as `run` gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "values/talobject.h"

namespace tal::text {

// A value as the assembler writes it: integers in decimal, atoms as the
// shortest decimal that reads back to the same double, sequences as {...} or
// as a string literal when every element is a printable character. Output
// longer than maxChars is cut there and ends in "…". Any depth, no recursion.
std::string formatValue(const TalObject& v, size_t maxChars = SIZE_MAX);

// An atom alone: "2.5", "-0.0", "1e+20", "inf", "nan", "atom:0x7FC00001".
std::string formatAtom(double a);

// Instruction `index` (0-based) of routine `routine` of the loaded program,
// e.g. "add v1, 1" or "cjmp L3, v2": an immediate jump target naming an
// instruction of the routine is written as the label L<n>.
std::string formatInstruction(int32_t routine, int32_t index);

// The whole loaded program: a header comment, .vars, then the routines in file
// order (1..N, then 0), each instruction with its number as a comment.
std::string disassembleLoaded();

// Builds the opcode table, loads the bytes and disassembles them; throws
// LoadError for a malformed file. Leaves no program loaded.
std::string disassemble(const uint8_t* data, size_t n);

}  // namespace tal::text
