#pragma once
// The opcode table: the 114 rows generated from the one instruction list in
// opcodes.def, as a constexpr table that the loader and every tool read, and
// the machine's run-time table `opcodes` that initOpcodes() fills from it.
#include <cstdint>

namespace tal {

struct Instruction;

enum OperandKind : int { NONE = 0, IMM = 1, VAR = 2 };

// What an operand means to the instruction; the assembler and disassembler
// write each role in its own form, jump resolution reads LBL and RTN.
enum OperandRole : int { R_NONE = 0, R_DST, R_OPTDST, R_VAL, R_LBL, R_RTN };

// A destination number, always an immediate: DST, or OPTDST, which names a
// variable when it can and else none (the instruction then does nothing).
constexpr bool isDestinationRole(OperandRole r) {
  return r == R_DST || r == R_OPTDST;
}

enum HandlerId : uint8_t {
#define TAL_OP(first, Name, r0, r1, r2, operands, formula) H_##Name,
#include "engine/opcodes.def"
#undef TAL_OP
  H_COUNT
};
// "No instruction", where a list leaves a slot empty (fusions.def).
constexpr HandlerId H_NONE = H_COUNT;

constexpr int kOpcodeCount = 114;
// Placed after each routine's last instruction, so that running past the end
// is caught without a check in the loop. Never stored in a file.
constexpr int kGuardOpcode = kOpcodeCount;

// One instruction of the list.
struct InstructionInfo {
  const char* name;  // upper case, as in the list
  OperandRole roles[3];
  int first;             // the opcode of its first row
  const char* operands;  // the operands' names in the formula ("d, x")
  const char* formula;   // what it does
};

inline constexpr InstructionInfo handlers[H_COUNT] = {
#define TAL_OP(first, Name, r0, r1, r2, operands, formula) \
  {#Name, {R_##r0, R_##r1, R_##r2}, first, operands, formula},
#include "engine/opcodes.def"
#undef TAL_OP
};

// One row of the table as the file format fixes it. kOpcodeRows.row holds
// them in opcode order, for the loader and the tools.
struct OpcodeRow {
  int opcode;
  HandlerId handler;
  int nargs;
  int kinds[3];
};

namespace detail {

constexpr int operandCount(const InstructionInfo& in) {
  int n = 0;
  while (n < 3 && in.roles[n] != R_NONE) ++n;
  return n;
}

// Slots that come in both kinds: every operand but a destination number.
constexpr int rowCount(const InstructionInfo& in) {
  int rows = 1;
  for (int j = 0; j < operandCount(in); ++j)
    if (!isDestinationRole(in.roles[j])) rows *= 2;
  return rows;
}

struct Rows {
  OpcodeRow row[kOpcodeCount];
};

constexpr Rows buildRows() {
  Rows t{};
  int op = 0;
  for (int h = 0; h < H_COUNT; ++h) {
    const InstructionInfo& in = handlers[h];
    int n = operandCount(in);
    for (int combo = 0; combo < rowCount(in); ++combo, ++op) {
      OpcodeRow r{op, static_cast<HandlerId>(h), n, {NONE, NONE, NONE}};
      int bit = 0;  // the lowest two-kind slot is the lowest bit: it changes fastest
      for (int j = 0; j < n; ++j)
        r.kinds[j] = isDestinationRole(in.roles[j]) ? IMM : ((combo >> bit++) & 1) ? VAR : IMM;
      if (op < kOpcodeCount) t.row[op] = r;
    }
  }
  return t;
}

constexpr bool firstsAgree() {
  int op = 0;
  for (const InstructionInfo& in : handlers) {
    if (in.first != op) return false;
    op += rowCount(in);
  }
  return op == kOpcodeCount;
}

}  // namespace detail

static_assert(detail::firstsAgree(),
              "each instruction's first opcode follows the rows before it; 114 rows in all");

inline constexpr detail::Rows kOpcodeRows = detail::buildRows();

constexpr const OpcodeRow& opcodeRow(int opcode) {
  return kOpcodeRows.row[opcode];
}

// Rows and roles agree: a row has one operand per role, a destination
// number is always an immediate, and no row uses a slot its instruction has
// no role for.
constexpr bool rowsAgreeWithRoles() {
  for (const OpcodeRow& r : kOpcodeRows.row) {
    const InstructionInfo& in = handlers[r.handler];
    if (r.nargs != detail::operandCount(in)) return false;
    for (int j = 0; j < 3; ++j) {
      if ((j < r.nargs) != (r.kinds[j] != NONE)) return false;
      if (isDestinationRole(in.roles[j]) && r.kinds[j] != IMM) return false;
    }
  }
  return true;
}
static_assert(rowsAgreeWithRoles(), "every row's operand count and kinds agree with its instruction's roles");
static_assert(opcodeRow(2).handler == H_MOV && opcodeRow(2).kinds[1] == VAR, "mov d, var is opcode 2");
static_assert(opcodeRow(4).handler == H_MOVDI && opcodeRow(4).kinds[1] == VAR && opcodeRow(4).kinds[2] == IMM,
              "movdi: operand 1's kind changes fastest");
static_assert(opcodeRow(59).handler == H_CE && opcodeRow(59).kinds[0] == VAR && opcodeRow(59).kinds[1] == IMM,
              "comparisons: operand 0's kind changes fastest");
static_assert(opcodeRow(99).handler == H_END && opcodeRow(113).handler == H_ISSEQUENCE &&
                  opcodeRow(113).kinds[0] == VAR,
              "the last rows");

using HandlerFn = Instruction* (*)(Instruction* pc);

// A row of the machine's table: what the file format fixes, and the handler.
struct Opcode {
  int nargs;
  int argtypes[3];
  HandlerFn run;
  HandlerId handler;
};

extern Opcode opcodes[kOpcodeCount + 1];  // the guard row last

void initOpcodes();

// True for the instructions whose operand 0 is a destination number, which
// the loader resolves to its variable. For OPTDST that may be none: operand 0
// is then null and the immediate the file holds is kept in operand 1.
constexpr bool writesDestination(HandlerId h) {
  return h < H_COUNT && isDestinationRole(handlers[h].roles[0]);
}

}  // namespace tal
