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
#include "runtime/stop.h"
#include "tools/text/disassembler.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  tal::Machine m;
  m.heap.setLimit(size_t{16} << 20);
  bool loaded = true;
  try {
    tal::loadProgram(m, data, size);
  } catch (const tal::LoadError&) {
    loaded = false;
  } catch (const tal::Stop&) {  // out of memory while loading
    loaded = false;
  }
  if (loaded && lookUp(m) == SIZE_MAX) std::abort();  // keeps the lookups
  // Every byte the loader and the section took must come back.
  m.reset();
  if (m.heap.inUse() != 0) {
    std::fprintf(stderr, "the machine left %zu bytes behind\n", m.heap.inUse());
    std::abort();
  }
  return 0;
}
