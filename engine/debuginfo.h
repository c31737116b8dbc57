#pragma once
// The debug section: names and source places that a program file may carry
// after routine 0, where the machine reads nothing for the program itself.
// The assembler writes it; the machine reads it only to name places (the
// fault line, the tracer, the debugger, the disassembler). The layout is in
// docs/file-format.md.
//
// Reading never refuses a program and never changes what runs: a section
// that is damaged, truncated, does not fit the loaded program or reads
// otherwise than the assembler writes is dropped whole, and the reason is
// kept for the one warning a tool may print. Every count is checked against
// the bytes left and against the program, so the memory taken is linear in
// the section's size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tal {

struct Machine;

// The tag that opens a section, then its version in the integer encoding:
// 1 names one source file, 2 a table of them (a text that includes others).
constexpr char kDebugMagic[] = "TALDBG";
constexpr size_t kDebugMagicSize = 6;
constexpr int32_t kDebugVersion = 2;  // the newest; every older one is read too
// Longest name (routine, label, variable) and longest source file name.
constexpr size_t kDebugMaxName = 255;
constexpr size_t kDebugMaxFile = 4096;
// Largest section read from a file; a larger one is ignored (with a warning).
constexpr size_t kDebugMaxSection = size_t{64} << 20;

struct SourcePlace {
  int32_t line = 0;  // 1-based; 0: unknown
  int32_t column = 0;
  int32_t file = 0;  // index into DebugInfo::files
};

// The section's contents as the assembler writes them (tools/text/
// debugsection.h); the reader keeps them in its own compact form.
struct DebugLabel {
  int32_t index;  // 1-based instruction number; count + 1 is after the last
  std::string name;
};

struct DebugRoutine {
  std::string name;                 // empty: none
  std::vector<SourcePlace> places;  // one per instruction
  std::vector<DebugLabel> labels;   // by index, then in text order
};

struct DebugVar {
  int32_t number;  // 1-based
  std::string name;
};

struct DebugInfo {
  std::vector<std::string> files;      // the source files: first the one assembled, as it was given
  std::vector<DebugRoutine> routines;  // by routine number
  std::vector<DebugVar> vars;          // in declaration order; a variable may have several
};

// Called by the loader once the program is loaded, with the bytes after
// routine 0; never throws for bad bytes. A section is kept only when it is
// sound and reads as the assembler writes it: names as the text form takes
// them, no routine, label (in its routine) or variable name given twice,
// no variable name that is also a label or routine name, `main` for
// routine 0 only, labels in the order of their instructions. So the names
// shown are the text's own, and a disassembly always assembles again.
//
// What is kept lives in the machine's counted memory (its heap),
// bounded by the section's bytes: the names in one pool, a fixed-size entry
// per routine, label and variable name, a place per instruction; nothing
// in proportion to the variables the program declares. A section that
// does not fit in the memory limit is dropped like a damaged one.
void loadDebugSection(Machine& m, const uint8_t* bytes, size_t n);
// The same for a program read from a regular file: the section is read
// from descriptor fd at byte `at` (where routine 0 ended), with `available`
// bytes left in the file. Only its header is read before it is checked, and
// never more than kDebugMaxSection bytes, so trailing bytes of any size cost
// nothing.
void loadDebugSectionFrom(Machine& m, int fd, uint64_t at, uint64_t available);
// The same from any source of the bytes after routine 0, in order: `read`
// gives up to n of the next bytes, fewer only at the end of the source
// (a failed read throws, and drops the section); `available` is the number
// of bytes left when known, else UINT64_MAX (a stream).
using SectionRead = size_t (*)(void* source, uint8_t* p, size_t n);
void loadDebugSectionFrom(Machine& m, SectionRead read, void* source, uint64_t available);
void clearDebugInfo(Machine& m);

// Whether the machine's program carries a section (one that was kept).
bool hasDebugInfo(const Machine& m);
// Why a section that is there was dropped; empty otherwise.
std::string_view debugWarning(const Machine& m);

// Lookups in the section of the machine's program (Machine::names), kept
// with its image and freed with it; each gives the empty answer when there
// is none. Names are views of the section's pool, ended by a NUL.
// The source files: the first as the assembler was given it, then those it
// included, as they were opened (a place names its file by number). As it
// is shown, with its control characters and bytes that are not UTF-8
// escaped (escapeText, engine/describe.h); and its path as given, to open
// it.
int32_t debugFileCount(const Machine& m);
std::string_view debugFile(const Machine& m, int32_t file = 0);
std::string_view debugSourcePath(const Machine& m, int32_t file = 0);
// The routine's name, or "" (routine 0 is "main" when the text named it so).
std::string_view routineName(const Machine& m, int32_t routine);
// The first name of variable n, or "".
std::string_view variableName(const Machine& m, int32_t n);
// The first label naming the 1-based instruction number, or "".
std::string_view labelName(const Machine& m, int32_t routine, int32_t index1);
// The variable a name names, or 0; the 1-based instruction a label of the
// routine names, or 0.
int32_t variableNamed(const Machine& m, std::string_view name);
int32_t labelNamed(const Machine& m, int32_t routine, std::string_view name);
// Every label of a routine, by instruction, then in text order; every
// variable name in declaration order (a variable may have several).
struct DebugName {
  int32_t number;  // the label's 1-based instruction; the variable's number
  std::string_view name;
};
int32_t debugLabelCount(const Machine& m, int32_t routine);
DebugName debugLabel(const Machine& m, int32_t routine, int32_t k);
int32_t debugVariableCount(const Machine& m);
DebugName debugVariable(const Machine& m, int32_t k);

SourcePlace sourcePlace(const Machine& m, int32_t routine, int32_t index);  // index 0-based
// "prog.tasm:12:5", or "" when the place is not known.
std::string sourcePlaceText(const Machine& m, int32_t routine, int32_t index);
// The routine as tools name it: its name, else "r" and its number.
std::string routineLabel(const Machine& m, int32_t routine);
// A place as the machine's stop line names it when the program carries a
// section: "prog.tasm:12:5: routine show, instruction 3" (index 0-based,
// written 1-based; no source place past the last instruction).
std::string debugPlaceName(const Machine& m, int32_t routine, int32_t index);

}  // namespace tal
