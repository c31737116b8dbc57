#pragma once
// The opcode table: 114 rows generated from the one instruction list in
// opcodes.def. A row gives the operand count, the kind of each operand and
// the handler; the loader reads operands by the kinds, the loop dispatches
// on the handler.
#include <cstdint>

namespace tal {

struct Instruction;

enum OperandKind : int { NONE = 0, IMM = 1, VAR = 2 };

// What an operand means to the instruction; the assembler and disassembler
// write each role in its own form.
enum OperandRole : int { R_NONE = 0, R_DST, R_VAL, R_LBL, R_RTN };

enum HandlerId : uint8_t {
#define TAL_HANDLER(Name, r0, r1, r2) H_##Name,
#include "engine/opcodes.def"
#undef TAL_HANDLER
  H_COUNT
};

constexpr int kOpcodeCount = 114;
// Placed after each routine's last instruction, so that running past the end
// is caught without a check in the loop. Never stored in a file.
constexpr int kGuardOpcode = kOpcodeCount;

using HandlerFn = Instruction* (*)(Instruction* pc);

struct Opcode {
  int nargs;
  int argtypes[3];
  HandlerFn run;
  HandlerId handler;
};

struct HandlerInfo {
  const char* name;  // upper case, as in the list
  OperandRole roles[3];
};

extern Opcode opcodes[kOpcodeCount + 1];  // the guard row last
extern const HandlerInfo handlers[H_COUNT];

void initOpcodes();

// True for the instructions whose operand 0 is a destination number.
inline bool writesDestination(HandlerId h) {
  return handlers[h].roles[0] == R_DST;
}

}  // namespace tal
