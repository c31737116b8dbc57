#pragma once
// The tracer's hooks: the machine's own loop (engine/loop.h) instantiated
// with a step hook that counts, traces and limits, and a stop hook that
// prints the profile however the program ends. The line and table formats
// are described in docs/tracer.md.
#include <cstdint>

namespace tal::trace {

struct Options {
  bool trace = false;    // a line per instruction on standard error
  bool profile = false;  // the table on standard error at the end
  bool limited = false;  // stop after maxSteps instructions
  uint64_t maxSteps = 0;
};

// Runs the loaded program (after tal::startMachine) under the tracer's hooks.
// Never returns: the program ends the process as it would under `run`.
[[noreturn]] void runTraced(const Options& options);

}  // namespace tal::trace
