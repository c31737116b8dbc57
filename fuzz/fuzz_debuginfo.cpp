// Fuzz target for the debug section: arbitrary bytes as a program file. When
// the program loads, the loader has read (or dropped) the section after
// routine 0; then every lookup and the named disassembly run over what it
// kept. The seeds are assembled programs, which carry a section, so the
// mutations land in a section's fields. Nothing runs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/debuginfo.h"
#include "engine/loader.h"
#include "engine/ops.h"
#include "machine/machine.h"
#include "runtime/memory.h"
#include "runtime/stop.h"
#include "tools/text/disassembler.h"

namespace {

struct Stopped {};
void stopHook(tal::StopKind, int) {
  throw Stopped{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tal::setStopHook(stopHook);
  tal::setMemoryLimit(size_t{16} << 20);
  return 0;
}

namespace {

// The lookups of the loaded section: a count, so that none is left out.
size_t lookUp(const tal::Machine& m) {
  bool d = tal::hasDebugInfo(m);
  if (d && !tal::debugWarning(m).empty()) std::abort();  // kept and refused at once
  size_t seen = 0;
  for (int32_t r = 0; r < m.nroutines; ++r) {
    seen += tal::routineLabel(m, r).size();
    for (int32_t i = 0; i <= m.routines[r].count; ++i) {
      seen += tal::sourcePlaceText(m, r, i).size() + tal::labelName(m, r, i + 1).size();
      tal::SourcePlace p = tal::sourcePlace(m, r, i);
      if (d && i < m.routines[r].count && (p.line < 1 || p.column < 1)) std::abort();
    }
  }
  for (int32_t n = 0; n <= m.nvars + 1; ++n) seen += tal::variableName(m, n).size();
  return seen + tal::text::disassembleLoaded(m).size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    tal::Machine m;
    try {
      tal::loadProgram(m, data, size);
    } catch (const tal::LoadError&) {
      return 0;
    } catch (const Stopped&) {
      return 0;
    }
    if (lookUp(m) == SIZE_MAX) std::abort();  // keeps the lookups
  }
  tal::clearDebugInfo(m);
  if (tal::memoryInUse() != 0) {
    std::fprintf(stderr, "the machine left %zu bytes behind\n", tal::memoryInUse());
    std::abort();
  }
  return 0;
}
