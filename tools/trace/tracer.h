#pragma once
// The tracer's hooks: the machine's own loop (engine/loop.h) instantiated
// with a step hook that counts, traces and limits, and a stop hook that
// prints the profile however the program ends. The line and table formats
// are described in docs/tracer.md.
#include <cstdint>
#include <string>

#include "machine/machine.h"

namespace tal::trace {

struct Options {
  bool trace = false;    // a line per instruction on standard error
  bool profile = false;  // the table on standard error at the end
  bool limited = false;  // stop after maxSteps instructions
  uint64_t maxSteps = 0;
  std::string traceFrom;     // trace from the first instruction at this label or line
  std::string traceRoutine;  // trace only the instructions of this routine
  std::string folded;        // write the folded call stacks to this file
};

// Resolves the options that name places of the loaded program (once
// tal::startMachine has loaded it) and creates the folded file. Returns an
// empty string, or what is wrong: a reason ("--trace-from x: no instruction
// ..."), or "Can't create FILE: REASON".
std::string checkOptions(Machine& m, Options& options);

// Runs the loaded program under the tracer's hooks. Never returns: the
// program ends the process as it would under `run`.
[[noreturn]] void runTraced(Machine& m, const Options& options);

}  // namespace tal::trace
