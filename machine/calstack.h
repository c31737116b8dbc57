#pragma once
// The call stack: one frame per active call, saying where the caller
// resumes. Frames live in one contiguous array that grows as calls nest and
// keeps its slots for reuse, so a call allocates nothing once the array is
// large enough.
#include <cstdint>

namespace tal {

struct Instruction;

struct CallStack {
  Instruction* ipv;  // the instruction after the CALL
  int32_t rpv;       // the caller's routine
};

// Frames from callstack up to callTop (exclusive), the top last; callEnd is
// the end of the array. `callstack` is the array's base, not its top frame;
// a frame's ipv is a pointer to the instruction, not an index.
extern CallStack* callstack;
extern CallStack* callTop;
extern CallStack* callEnd;

// The most calls that may be active at once (`run --max-call-depth N`), and
// the most it can be set to. A call beyond it is the fault "call stack
// overflow at depth N".
extern int32_t maxCallDepth;
constexpr int32_t kDefaultCallDepth = 10000000;
constexpr int32_t kCallDepthCeiling = int32_t{1} << 30;

// Makes room for one more frame, called by a call at pc when the array is
// full; faults when the depth would pass maxCallDepth.
void growCallStack(const Instruction* pc);

}  // namespace tal
