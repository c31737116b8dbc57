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

// Prints the progress lines, builds the opcode table and loads the file, as
// `run` does before running. Returns 0 when the program is ready to run, or
// the exit status to end with (the diagnostic has been printed).
int startMachine(const char* path);

}  // namespace tal
