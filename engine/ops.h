#pragma once
// The opcode table: the 114 rows generated at compile time from the one
// instruction list in opcodes.def. The table is constant, so every machine
// and every tool in a process reads the same one.
#include <cstdint>

namespace tal {

enum OperandKind : int { NONE = 0, IMM = 1, VAR = 2 };

// What an operand means to the instruction; the assembler and disassembler
// write each role in its own form, jump resolution reads LBL and RTN.
enum OperandRole : int { R_NONE = 0, R_DST, R_OPTDST, R_VAL, R_LBL, R_RTN };

// A destination number, always an immediate: DST, or OPTDST, which names a
// variable when it can and else none (the instruction then does nothing).
constexpr bool isDestinationRole(OperandRole r) {
  return r == R_DST || r == R_OPTDST;
}

// The instructions of the list, in its order: one handler each.
enum InstructionId : uint8_t {
#define TAL_OP(first, Name, r0, r1, r2, operands, formula) I_##Name,
#include "engine/opcodes.def"
#undef TAL_OP
  I_COUNT
};
// "No instruction", where a list leaves a slot empty (fusions.def), and the
// instruction of the guard row.
constexpr InstructionId I_NONE = I_COUNT;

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

inline constexpr InstructionInfo instructions[I_COUNT] = {
#define TAL_OP(first, Name, r0, r1, r2, operands, formula) \
  {#Name, {R_##r0, R_##r1, R_##r2}, first, operands, formula},
#include "engine/opcodes.def"
#undef TAL_OP
};

// One row of the table: what the file format fixes for the opcode (its
// operand count and kinds) and the instruction it executes.
struct Opcode {
  int nargs;
  int argtypes[3];  // NONE past nargs
  InstructionId instruction;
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
  Opcode row[kOpcodeCount + 1];
  constexpr const Opcode& operator[](int opcode) const { return row[opcode]; }
  constexpr const Opcode* begin() const { return row; }
  constexpr const Opcode* end() const { return row + kOpcodeCount; }  // the guard row is no opcode
};

constexpr Rows buildRows() {
  Rows t{};
  int op = 0;
  for (int h = 0; h < I_COUNT; ++h) {
    const InstructionInfo& in = instructions[h];
    int n = operandCount(in);
    for (int combo = 0; combo < rowCount(in); ++combo, ++op) {
      Opcode r{n, {NONE, NONE, NONE}, static_cast<InstructionId>(h)};
      int bit = 0;  // the lowest two-kind slot is the lowest bit: it changes fastest
      for (int j = 0; j < n; ++j)
        r.argtypes[j] = isDestinationRole(in.roles[j]) ? IMM : ((combo >> bit++) & 1) ? VAR : IMM;
      if (op < kOpcodeCount) t.row[op] = r;
    }
  }
  t.row[kGuardOpcode] = Opcode{0, {NONE, NONE, NONE}, I_NONE};
  return t;
}

constexpr bool firstsAgree() {
  int op = 0;
  for (const InstructionInfo& in : instructions) {
    if (in.first != op) return false;
    op += rowCount(in);
  }
  return op == kOpcodeCount;
}

}  // namespace detail

static_assert(detail::firstsAgree(),
              "each instruction's first opcode follows the rows before it; 114 rows in all");

// opcodes[op] for every opcode, and the guard row at kGuardOpcode; iterating
// it visits the 114 opcodes.
inline constexpr detail::Rows opcodes = detail::buildRows();

// Rows and roles agree: a row has one operand per role, a destination
// number is always an immediate, and no row uses a slot its instruction has
// no role for.
constexpr bool rowsAgreeWithRoles() {
  for (const Opcode& r : opcodes) {
    const InstructionInfo& in = instructions[r.instruction];
    if (r.nargs != detail::operandCount(in)) return false;
    for (int j = 0; j < 3; ++j) {
      if ((j < r.nargs) != (r.argtypes[j] != NONE)) return false;
      if (isDestinationRole(in.roles[j]) && r.argtypes[j] != IMM) return false;
    }
  }
  return true;
}
static_assert(rowsAgreeWithRoles(), "every row's operand count and kinds agree with its instruction's roles");
static_assert(opcodes[2].instruction == I_MOV && opcodes[2].argtypes[1] == VAR, "mov d, var is opcode 2");
static_assert(opcodes[4].instruction == I_MOVDI && opcodes[4].argtypes[1] == VAR &&
                  opcodes[4].argtypes[2] == IMM,
              "movdi: operand 1's kind changes fastest");
static_assert(opcodes[59].instruction == I_CE && opcodes[59].argtypes[0] == VAR &&
                  opcodes[59].argtypes[1] == IMM,
              "comparisons: operand 0's kind changes fastest");
static_assert(opcodes[99].instruction == I_END && opcodes[113].instruction == I_ISSEQUENCE &&
                  opcodes[113].argtypes[0] == VAR,
              "the last rows");

// True for the instructions whose operand 0 is a destination number, which
// the loader resolves to its variable. For OPTDST that may be none: operand 0
// is then null and the immediate the file holds is kept in operand 1.
constexpr bool writesDestination(InstructionId h) {
  return h < I_COUNT && isDestinationRole(instructions[h].roles[0]);
}

}  // namespace tal
