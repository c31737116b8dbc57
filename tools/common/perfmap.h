#pragma once
// The perf map of the compiled program: the file in which perf(1), and the
// profilers that read its format, find the names of code that no ELF file
// describes. One line per range of code, "START SIZE NAME", START and SIZE
// in hexadecimal without 0x:
//
//   7f3a2c001040 5e routine fib (fib.tasm:12)
//
// A routine's code is one range when the program has no debug section
// ("routine 3"); with one, a range per source line ("routine fib
// (fib.tasm:12)", the code of that line's instructions where it lies
// together), and "routine fib" for the code of the routine that belongs to
// no line. The program's entry and exit is "tal entry".
#include <string>
#include <vector>

#include "engine/native/native.h"

namespace tal::tools {

// The map's text for the pieces of the compiled code (native::Stats::pieces
// of the loaded program), in address order.
std::string perfMapText(const Machine& m, const std::vector<native::CodePiece>& pieces);

// The file perf reads for this process: /tmp/perf-PID.map.
std::string perfMapPath();

// Writes perfMapText(m, pieces) to perfMapPath(), replacing an earlier file of
// that name (never through a symbolic link). "" when written, else why not.
std::string writePerfMap(const Machine& m, const std::vector<native::CodePiece>& pieces);

}  // namespace tal::tools
