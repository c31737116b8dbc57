#pragma once
// The options of every tool that runs a program (run, run-trace, run-debug),
// first in each one's table, one row each:
//
//   -q, --quiet             leave out the three progress lines
//   --max-call-depth N      at most N calls active at once
//   --max-memory SIZE       hold at most SIZE bytes
//
// A tool that always interprets refuses run's options for the native tier
// (--interpret, --compile-stats, --perf-map) with the reason, rather than
// calling them unknown; they are not listed in its --help.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "machine/machine.h"
#include "tools/common/cmdline.h"

namespace tal::tools {

extern bool quiet;            // -q
extern int32_t maxCallDepth;  // --max-call-depth, for the tool's Machine
extern size_t maxMemory;      // --max-memory, for its heap; SIZE_MAX: the host's

// The call depth and the memory limit the options give, set on m.
void applyRunOptions(Machine& m);

// The shared rows, then `own`; with `interprets`, then the refusals.
std::vector<CliOption> runOptions(std::initializer_list<CliOption> own, bool interprets);

}  // namespace tal::tools
