#pragma once
// One call frame: where the caller resumes. Frames live in one contiguous
// array that grows as calls nest and keeps its slots for reuse, so a call
// allocates nothing once the array is large enough.
#include <cstdint>

namespace tal {

struct Instruction;

struct CallStack {
  Instruction* ipv;  // the instruction after the CALL
  int32_t rpv;       // the caller's routine
};

extern CallStack* callstack;  // frames 0 .. callDepth-1, the top last
extern int32_t callDepth;
extern int32_t callCapacity;

void growCallStack();

}  // namespace tal
