#pragma once
// Input and output files of the assembler and the disassembler: "-" is
// standard input or output, an input is read whole under the machine's
// rules (runtime/input.h), and an output never replaces the input.
#include <cstddef>
#include <string>

#include "runtime/input.h"
#include "runtime/memory.h"

namespace tal::text {

// What every tool that reads a file whole does first: the standard
// descriptors kept open (runtime/input.h), the tool's name for its lines,
// the memory limit set to what the host can give, and running out of
// memory made the machine's own out-of-memory line on standard error with
// status 1, never an uncaught exception.
void startTool(const char* tool);

// The heap of what a text tool holds (its input, a program it loads), under
// the host's memory limit from startTool on.
Heap& toolHeap();

// The machine's out-of-memory line (runtime/stop.h) on standard error, with
// the status of a tool that failed: 1.
[[noreturn]] void outOfMemoryEnd();

// The status to end with: status itself, or 1 where it is 0 and a line
// could not be written to standard error (the tool's diagnostics are lost).
int endTool(int status);

// The largest program text the assembler reads: its lines and columns are
// counted in 32 bits.
constexpr size_t kMaxSourceBytes = size_t{1} << 30;

// Reads the input whole, at most maxBytes of it. On failure prints "TOOL:
// Can't open X: REASON" (or "Can't read", or "Can't read X: larger than N
// bytes") on standard error and returns false; running out of memory ends
// the tool as startTool says.
bool readInput(const char* tool, const std::string& path, InputBytes& bytes, size_t maxBytes = SIZE_MAX);

// Writes the bytes to path ("-": standard output). On failure prints the
// reason on standard error, removes a partly written file, returns false.
bool writeOutput(const char* tool, const std::string& path, const void* data, size_t n, bool binary);

}  // namespace tal::text
