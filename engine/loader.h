#pragma once
// The loader: one forward pass over the program file that builds the program
// image. Everything the file format fixes is checked here, so that the loop
// never meets a malformed instruction: a bad file is refused before anything
// runs, with a LoadError saying what is wrong and where.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/val.h"

namespace tal {

// Reads the whole file and loads it; throws LoadError.
void readFile(FILE* f);
// Loads a program from bytes; throws LoadError. opcodes must be built.
void loadProgram(const uint8_t* data, size_t n);

// Sees each instruction as it is read: its routine, its 0-based index and
// the bytes it takes in the file, [begin, end). For tools that map the file
// (disassemble --offsets); none by default.
using InstructionObserver = void (*)(void* context, int32_t routine, int32_t index, size_t begin, size_t end);
void setInstructionObserver(InstructionObserver fn, void* context);

// Prints the progress lines (unless quiet), builds the opcode table and
// loads the file ("-": standard input), as `run` does before running.
// Returns 0 when the program is ready to run, or the exit status to end with
// (the diagnostic has been printed on standard output and standard error).
int startMachine(const char* path, bool quiet = false);

}  // namespace tal
