#pragma once
// The machine's words for its program: values, atoms and instructions as the
// assembler writes them, and the place of a stop ("routine 2, instruction
// 14 (movsi v3, v1, v7)"). `run` writes the place of every abnormal end on
// standard error with these; the disassembler and the tracer use the same
// functions, so a place reads exactly like the disassembler's line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "machine/machine.h"
#include "values/talobject.h"

namespace tal {

// A value as the assembler writes it: integers in decimal, atoms as the
// shortest decimal that reads back to the same double, sequences as {...} or
// as a string literal (with \xHH escapes) when they read as text. Output
// longer than maxChars is cut there and ends in "…". Any depth, no recursion.
std::string formatValue(const TalObject& v, size_t maxChars = SIZE_MAX);

// Bytes from a program file or a source file as they may reach a terminal:
// valid UTF-8 kept, except control characters (C0, DEL and the C1
// controls U+0080..U+009F), which are written \xHH byte by byte, as is every
// byte that is not valid UTF-8. A tab stays a tab.
std::string escapeText(std::string_view bytes);
// The unit of bytes at bytes[i] that escapeText shows as one: a character
// (1 to 4 bytes) or a byte that is not part of one. Its length; `kept` says
// whether it is shown as it is, or written \xHH byte by byte.
size_t textUnit(std::string_view bytes, size_t i, bool& kept);

// An atom alone: "2.5", "-0.0", "1e+20", "inf", "nan", "atom:0x7FC00001".
std::string formatAtom(double a);

// A variable of the loaded program: its first name from the debug section
// (engine/debuginfo.h), else "v" and its number.
std::string formatVariable(const Machine& m, const TalObject* variable);

// The label of a 1-based instruction number of a routine: its name from the
// debug section, else L<n>, lengthened with '_' while that is a name the
// section already gives (a label of the routine or a variable).
std::string formatLabel(const Machine& m, int32_t routine, int32_t index1);

// Instruction `index` (0-based) of routine `routine` of the loaded program,
// e.g. "add v1, 1" or "cjmp L3, v2": variables as formatVariable writes them,
// an immediate jump target naming an instruction of the routine as its label
// (formatLabel), an immediate routine number as the routine's name when the
// debug section gives one. Immediates longer than maxValueChars are cut as
// formatValue cuts them, followed by their number of elements ("{1, 2, 3,
// 4, …} (100000 elements)"). The disassembler cuts nothing; every line that
// names an instruction (a stop, a trace line, the debugger) cuts at
// kImmediateChars.
constexpr size_t kImmediateChars = 40;
std::string formatInstruction(const Machine& m, int32_t routine, int32_t index,
                              size_t maxValueChars = SIZE_MAX);

// The 1-based instruction that instruction `index` (0-based) of routine
// `routine` jumps to when its target is an immediate naming an instruction of
// the routine (the one formatInstruction writes as a label), else 0.
int32_t jumpLabel(const Machine& m, int32_t routine, int32_t index);

// How a place in the program is named: "routine 2, instruction 14" (index
// 0-based, written 1-based), or with the loaded debug section's names and
// lines, "prog.tasm:12:5: routine show, instruction 14" (debugPlaceName).
std::string placeName(const Machine& m, int32_t routine, int32_t index);

// A place with its instruction, "PLACE (INSTRUCTION)", the instruction as
// the disassembler writes it (immediates cut at kImmediateChars) or "after
// the last instruction"; empty where the place is none (routine -1).
std::string placeText(const Machine& m, int32_t routine, int32_t index);

// The line that names the place of a stop on standard error, "TOOL:
// PLACE (INSTRUCTION): MESSAGE" (placeText) with a line end; "TOOL:
// MESSAGE" where the place is none.
std::string placeLine(const Machine& m, const char* tool, int32_t routine, int32_t index,
                      const char* message);

}  // namespace tal
