#pragma once
// Between the loader and the loop: preparing a loaded program image for
// execution (jump resolution, divisors).
#include <cstdint>

#include "machine/machine.h"

namespace tal {

// Resolves every immediate jump target that names an instruction of its
// routine, and every immediate routine number that names a routine, so that
// taken jumps and calls need no conversion or check; and computes the
// reciprocal of every immediate integer divisor of div and remainder. Called
// when a tier starts.
void prepareImage(Machine& m);

}  // namespace tal
