#pragma once
// The loader: one forward pass over the program file that builds the program
// image. Everything the file format fixes is checked here, so that the loop
// never meets a malformed instruction: a bad file is refused before anything
// runs, with a LoadError saying what is wrong and where.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/val.h"
#include "machine/machine.h"

namespace tal {

class InputBytes;  // runtime/input.h

// Sees each instruction as it is read: its routine, its 0-based index and
// the bytes it takes in the file, [begin, end). For tools that map the file
// (disassemble --offsets).
struct InstructionObserver {
  void (*fn)(void* context, int32_t routine, int32_t index, size_t begin, size_t end) = nullptr;
  void* context = nullptr;
};

// What a load makes besides the routines.
struct LoadOptions {
  // The variables. Without them (a tool that shows the program and never
  // runs it) nothing is allocated for the variables the file declares:
  // nvars is their number, vars stays null, and a variable operand holds
  // the variable's number in its pointer's place (operandVariable).
  bool variables = true;
  // From a stream (a pipe, a device), a debug section after routine 0 too:
  // `run` stops at the end of routine 0, where a pipe's writer may stay
  // open, but the disassembler reads what follows (at most the section's
  // header and its size, never to the end of an endless device).
  bool sectionFromStream = false;
  // Where to keep a copy of every byte read from the file (the program's
  // bytes up to the end of routine 0, for disassemble --offsets); none when
  // null.
  InputBytes* keep = nullptr;
  // Who sees each instruction as it is read; none by default.
  InstructionObserver observer;
};

// Each load first frees what the machine held (Machine::reset) and builds
// the program's image into it; a file that is refused leaves it empty. Each
// returns the byte offset just after routine 0 (where anything kept after
// the program, such as a debug section, starts: engine/debuginfo.h).
//
// From f's descriptor, from its current position, reading only as far as
// the end of routine 0 (give it a stream nothing has been read from through
// stdio). Throws LoadError, or ReadError when a read fails.
size_t readFile(Machine& m, FILE* f, const LoadOptions& options = {});
// From bytes; throws LoadError. With sizeKnown false the bytes are taken as
// a pipe gives them, their number not known ahead (for tests of that path).
size_t loadProgram(Machine& m, const uint8_t* data, size_t n, bool sizeKnown = true,
                   const LoadOptions& options = {});

// The number (1-based) of the variable that a variable operand names, in a
// program loaded with or without its variables.
int32_t operandVariable(const Machine& m, const TalObject* operand);

}  // namespace tal
