#pragma once
// The disassembler: prints a loaded program image as text the assembler reads
// back. The program is loaded by the machine's own loader (engine/loader.h),
// so a malformed file gets the same diagnostic as `run` gives. Values and
// instructions are written by the machine's own formatter (engine/describe.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/describe.h"

namespace tal::text {

using tal::formatAtom;
using tal::formatInstruction;
using tal::formatLabel;
using tal::formatValue;
using tal::formatVariable;

struct DisassembleOptions {
  // After each instruction's number: its byte offset in the file and its
  // bytes ("@12: 01 01 01 01 00").
  bool offsets = false;
};

// The whole loaded program: a header comment, .vars, then the routines in file
// order (1..N, then 0), each instruction with its number as a comment. With
// a debug section: .var lines, routine names and every label of the text.
// `file` is the program file's bytes, needed for the offsets only.
std::string disassembleLoaded(const Machine& m, const DisassembleOptions& options = {},
                              const uint8_t* file = nullptr);

// Loads the bytes into a machine of its own and disassembles them; throws
// LoadError for a malformed file. When the file carries a debug section that
// had to be ignored, *why says why. Nothing is allocated for the program's
// variables, which are never run.
std::string disassemble(const uint8_t* data, size_t n, const DisassembleOptions& options = {},
                        std::string* why = nullptr);
// The same for an open file, read as `run` reads it (engine/loader.h): a
// regular file or a stream, only as far as the program and its debug
// section; throws LoadError, or ReadError when a read fails.
std::string disassembleFile(FILE* f, const DisassembleOptions& options = {}, std::string* why = nullptr);

}  // namespace tal::text
