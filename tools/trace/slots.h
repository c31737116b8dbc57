#pragma once
// One number for each instruction of the loaded program, for the tools'
// tables that hold a count or a mark per instruction: instruction i of
// routine r is slot base[r] + i.
#include <cstddef>
#include <vector>

#include "machine/machine.h"

namespace tal::trace {

// The first slot of each routine; `total` gets the number of slots.
inline std::vector<size_t> instructionSlots(const Machine& m, size_t& total) {
  std::vector<size_t> base(static_cast<size_t>(m.nroutines));
  total = 0;
  for (int32_t r = 0; r < m.nroutines; ++r) {
    base[static_cast<size_t>(r)] = total;
    total += static_cast<size_t>(m.routines[r].count);
  }
  return base;
}

}  // namespace tal::trace
