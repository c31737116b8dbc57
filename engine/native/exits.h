#pragma once
// Exits as data. Where generated code leaves its registers for the generic
// form of an instruction (a guard that fails, a case the inline code does
// not take), it jumps to one common stub with the exit's number; the stub
// saves every register and calls restore(), which reads the exit's record
// (which registers hold which variables, the value stack's top, the values
// pushed but not yet stored, the routine inlined at that point) and writes
// the machine as the interpreter would have it before that instruction.
// Generated code holds no per-exit store sequences.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/native/masm.h"
#include "machine/machine.h"

namespace tal::native {

// A call whose frame index (the number of frames below it) is below this
// is a native call, its return a native return; deeper calls jump, and
// return through the instruction's code address. The rule depends only on
// the depth, so every call and return of one frame agree, and the native
// stack stays bounded (16 bytes a frame).
inline constexpr int32_t kNativeDepth = kNativeCallFrames;

// A variable held in a register: its payload there, and when `kind` is
// set, the kind to write too (its slot in memory says another).
struct HeldValue {
  int32_t var;
  Reg reg;
  uint8_t kind;
  bool writeKind;
};

// A value pushed onto the value stack by the code but not yet stored
// there: a scalar of `kind` in a register, or the constant `bits`.
struct PendingPush {
  uint8_t kind;
  Reg reg;  // invalid: the constant
  uint64_t bits;
};

struct ExitRecord {
  const Instruction* at = nullptr;  // the instruction whose generic form runs next
  std::vector<HeldValue> held;      // newer in registers than in memory
  std::vector<PendingPush> pushes;  // in push order, above the stack top
  Reg top;                          // the stack top, when a register holds it
  // Inside a routine inlined at `call`, from routine `caller`: the frame the
  // call would have made, and rp the callee's.
  const Instruction* call = nullptr;
  int32_t caller = 0;
  int32_t callee = 0;
  // Where the code goes on, from the start of the code: the generic form
  // of `at` (or its stop, when the budget or an interrupt stops it there),
  // and after an exit inside an inlined routine, the generic form of the
  // caller's next instruction.
  size_t resumeOffset = 0;
  size_t continueOffset = 0;
};

// The records of the compiled program, index = the exit's number, owned by
// its native::Code; the code holds their address in its data.
struct ExitTable {
  std::vector<ExitRecord> records;
};

// What the exit stub resumes with (see Masm::exitStub).
struct Resume {
  const void* resume;
  const void* continuation;
};

// Called by the exit stub with the save area (Masm::saveSlot) and the
// address the code starts at. Null resume when something it did threw
// (kept in m->pending): the code then leaves through its exit, and the
// entry throws it again.
Resume restoreExit(uint32_t number, const uint64_t* save, Machine* m, const ExitTable* table,
                   const uint8_t* start) noexcept;

}  // namespace tal::native
