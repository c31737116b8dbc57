#pragma once
// One number for each instruction of the loaded program, for the tools'
// tables that hold a count or a mark per instruction: instruction i of
// routine r is slot base[r] + i.
#include <cstddef>
#include <vector>

#include "machine/image.h"

namespace tal::trace {

// The first slot of each routine; `total` gets the number of slots.
inline std::vector<size_t> instructionSlots(size_t& total) {
  std::vector<size_t> base(static_cast<size_t>(nroutines));
  total = 0;
  for (int32_t r = 0; r < nroutines; ++r) {
    base[static_cast<size_t>(r)] = total;
    total += static_cast<size_t>(routines[r].count);
  }
  return base;
}

}  // namespace tal::trace
