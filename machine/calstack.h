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

// The machine keeps its frames from callstack up to callTop (exclusive), the
// top last, in an array that callEnd ends (machine/machine.h): `callstack`
// is the array's base, not its top frame, and a frame's ipv is a pointer to
// the instruction, not an index.

// The default of the most calls that may be active at once (Machine::
// maxCallDepth, `run --max-call-depth N`), and the most it can be set to.
constexpr int32_t kDefaultCallDepth = 10000000;
// The frames below this index are entered by native calls in generated
// code (16 bytes of native stack each); deeper ones by jumps, so that the
// native stack stays bounded whatever the depth.
constexpr int32_t kNativeCallFrames = 1 << 16;
constexpr int32_t kCallDepthCeiling = int32_t{1} << 30;

}  // namespace tal
