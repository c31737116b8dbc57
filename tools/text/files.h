#pragma once
// Input and output files of the assembler and the disassembler: "-" is
// standard input or output, an input is read whole, and an output never
// replaces the input.
#include <cstdint>
#include <string>
#include <vector>

namespace tal::text {

// Reads the input whole. On failure prints "TOOL: Can't open X: REASON" (or
// "Can't read") on standard error and returns false.
bool readInput(const char* tool, const std::string& path, std::vector<uint8_t>& bytes);

// True when both paths name one existing file (also through another name
// or a link).
bool sameFile(const std::string& a, const std::string& b);

// Writes the bytes to path ("-": standard output). On failure prints the
// reason on standard error, removes a partly written file, returns false.
bool writeOutput(const char* tool, const std::string& path, const void* data, size_t n, bool binary);

}  // namespace tal::text
