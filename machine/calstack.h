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

// Frames from callstack up to callTop (exclusive), the top last; callEnd is
// the end of the array.
extern CallStack* callstack;
extern CallStack* callTop;
extern CallStack* callEnd;

void growCallStack();

}  // namespace tal
