#pragma once
// Between the loader and the loop: preparing a loaded program image for
// execution (jump resolution), and resetting the machine so that one process
// can load and run another program (tests, fuzzing, the debugger).
#include <cstdint>

namespace tal {

// Resolves every immediate jump target that names an instruction of its
// routine, and every immediate routine number that names a routine, so that
// taken jumps and calls need no conversion or check; and computes the
// reciprocal of every immediate integer divisor of div and remainder. Called
// when a loop starts.
void prepareImage();

// Frees the program image and resets every machine register and stack.
void resetMachine();

}  // namespace tal
