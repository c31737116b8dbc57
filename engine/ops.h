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

// The columns of the instruction list that say what an instruction does to
// the machine (opcodes.def gives the meaning of each value). The kind
// analysis and the native tier read these, never a list of their own.
enum class KindRule : uint8_t {
  NONE,
  COPY,
  ELEMENT,
  STORE,
  ARITH,
  LOGIC,
  INTEGER,
  ATOM,
  COUNT,
  REPEAT,
  APPEND,
  CONCAT,
  RANDOM,
  POP,
  RELATION,
  RESULT
};
enum class DstUse : uint8_t { NONE, NAMES, SETS, UPDATES, GROWS, ELEMENT };
enum class StateUse : uint8_t { NONE, SELECT, RV, PUSH, POP, DEPTH, SERVICE, RANDOM };
enum class Flow : uint8_t { NEXT, JUMP, BRANCH, CALL, RET, STOP };
enum class Fault : uint8_t { NEVER, MAY };
enum class NativeForm : uint8_t { RUN, CALL };

// The instructions of the list, in its order: one handler each.
enum InstructionId : uint8_t {
#define TAL_OP(first, Name, r0, r1, r2, ...) I_##Name,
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
  int first;  // the opcode of its first row
  KindRule kind;
  DstUse dst;
  StateUse state;
  Flow flow;
  Fault fault;
  NativeForm native;
  const char* operands;  // the operands' names in the formula ("d, x")
  const char* formula;   // what it does
};

inline constexpr InstructionInfo instructions[I_COUNT] = {
#define TAL_OP(first, Name, r0, r1, r2, kind, dst, state, flow, fault, native, operands, formula) \
  {                                                                                               \
      #Name,                                                                                      \
      {R_##r0, R_##r1, R_##r2},                                                                   \
      first,                                                                                      \
      KindRule::kind,                                                                             \
      DstUse::dst,                                                                                \
      StateUse::state,                                                                            \
      Flow::flow,                                                                                 \
      Fault::fault,                                                                               \
      NativeForm::native,                                                                         \
      operands,                                                                                   \
      formula},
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

// ---- The columns of the list, checked against each other -------------

// Writes a variable named by operand 0.
constexpr bool writesVariable(const InstructionInfo& in) {
  return in.dst == DstUse::SETS || in.dst == DstUse::UPDATES || in.dst == DstUse::GROWS ||
         in.dst == DstUse::ELEMENT;
}
// Reads the old value of the variable it writes.
constexpr bool readsDestination(const InstructionInfo& in) {
  return in.dst == DstUse::UPDATES || in.dst == DstUse::GROWS || in.dst == DstUse::ELEMENT;
}
// May release or reallocate the storage of the sequence the destination
// holds (so an address of its elements or its size held across it is stale).
constexpr bool mayReshape(const InstructionInfo& in) {
  return in.dst == DstUse::SETS || in.dst == DstUse::GROWS;
}
// Its result goes to the result register.
constexpr bool writesResultRegister(const InstructionInfo& in) {
  return in.kind == KindRule::RELATION || in.kind == KindRule::RESULT;
}
// The operand slot whose value is used as a sequence, indexed or measured
// (movsi's s, movdi's d, movlen's s), or -1.
constexpr int sequenceOperand(const InstructionInfo& in) {
  switch (in.kind) {
    case KindRule::ELEMENT:
      return 1;
    case KindRule::STORE:
      return 0;
    case KindRule::COUNT:
      return in.roles[1] == R_VAL ? 1 : -1;
    default:
      return -1;
  }
}

namespace detail {

constexpr bool rolesAre(const InstructionInfo& in, OperandRole a, OperandRole b, OperandRole c) {
  return in.roles[0] == a && in.roles[1] == b && in.roles[2] == c;
}

// The operands each kind rule combines: a rule that writes a variable has it
// as operand 0, then its values.
constexpr bool kindFitsRoles(const InstructionInfo& in) {
  bool d = isDestinationRole(in.roles[0]);
  switch (in.kind) {
    case KindRule::NONE:
      return !writesVariable(in);
    case KindRule::COPY:
    case KindRule::ARITH:
    case KindRule::LOGIC:
    case KindRule::REPEAT:
    case KindRule::APPEND:
    case KindRule::CONCAT:
    case KindRule::RANDOM:
      return d && in.roles[1] == R_VAL && in.roles[2] == R_NONE;
    case KindRule::ELEMENT:
    case KindRule::STORE:
      return d && in.roles[1] == R_VAL && in.roles[2] == R_VAL;
    case KindRule::INTEGER:
    case KindRule::ATOM:
    case KindRule::POP:
      return d && in.roles[1] == R_NONE;
    case KindRule::COUNT:
      return d && in.roles[2] == R_NONE;
    case KindRule::RELATION:
      return rolesAre(in, R_VAL, R_VAL, R_NONE);
    case KindRule::RESULT:
      return in.roles[0] == R_VAL && in.roles[2] == R_NONE;
  }
  return false;
}

// The destination's use follows from the kind rule: element-wise rules
// change it in place, the builders may reallocate it, a store replaces one
// element, and the rest replace it.
constexpr bool dstFitsKind(const InstructionInfo& in) {
  switch (in.dst) {
    case DstUse::NONE:
      return !isDestinationRole(in.roles[0]) && !writesVariable(in);
    case DstUse::NAMES:
      return in.roles[0] == R_DST && in.state == StateUse::SELECT;
    case DstUse::UPDATES:
      return in.kind == KindRule::ARITH || in.kind == KindRule::LOGIC || in.kind == KindRule::INTEGER ||
             in.kind == KindRule::ATOM;
    case DstUse::GROWS:
      return in.kind == KindRule::REPEAT || in.kind == KindRule::APPEND || in.kind == KindRule::CONCAT;
    case DstUse::ELEMENT:
      return in.kind == KindRule::STORE;
    case DstUse::SETS:
      return in.kind == KindRule::COPY || in.kind == KindRule::ELEMENT || in.kind == KindRule::COUNT ||
             in.kind == KindRule::RANDOM || in.kind == KindRule::POP;
  }
  return false;
}

constexpr bool stateFits(const InstructionInfo& in) {
  if ((in.state == StateUse::RV) != writesResultRegister(in)) return false;
  if ((in.state == StateUse::POP) != (in.kind == KindRule::POP)) return false;
  if ((in.state == StateUse::SELECT) != (in.dst == DstUse::NAMES)) return false;
  switch (in.state) {
    case StateUse::PUSH:
    case StateUse::SERVICE:
      return rolesAre(in, R_VAL, R_NONE, R_NONE) && in.kind == KindRule::NONE;
    case StateUse::DEPTH:
      return in.kind == KindRule::COUNT && in.roles[1] == R_NONE;
    case StateUse::RANDOM:
      return in.kind == KindRule::RANDOM;
    default:
      return true;
  }
}

// Control flow writes nothing; its target is a label or a routine.
constexpr bool flowFits(const InstructionInfo& in) {
  bool label = in.roles[0] == R_LBL, routine = in.roles[0] == R_RTN;
  if (in.flow != Flow::NEXT &&
      (in.kind != KindRule::NONE || in.dst != DstUse::NONE || in.state != StateUse::NONE))
    return false;
  switch (in.flow) {
    case Flow::JUMP:
      return label && in.roles[1] == R_NONE;
    case Flow::BRANCH:
      return label && in.roles[1] == R_VAL;
    case Flow::CALL:
      return routine;
    default:
      return !label && !routine;
  }
}

// What cannot fail: no end, no allocation, no selected register needed.
constexpr bool faultFits(const InstructionInfo& in) {
  if (in.fault == Fault::MAY) return true;
  return in.flow == Flow::NEXT && in.dst != DstUse::GROWS && in.state != StateUse::RV &&
         in.state != StateUse::PUSH && in.state != StateUse::POP && in.state != StateUse::SERVICE;
}

constexpr bool factsAgree(const InstructionInfo& in) {
  return kindFitsRoles(in) && dstFitsKind(in) && stateFits(in) && flowFits(in) && faultFits(in) &&
         (in.native == NativeForm::CALL || in.flow != Flow::STOP);
}

}  // namespace detail

#define TAL_OP(first, Name, ...)                            \
  static_assert(detail::factsAgree(instructions[I_##Name]), \
                "the columns of " #Name " in opcodes.def disagree");
#include "engine/opcodes.def"
#undef TAL_OP

// True for the instructions whose operand 0 is a destination number, which
// the loader resolves to its variable. For OPTDST that may be none: operand 0
// is then null and the immediate the file holds is kept in operand 1.
constexpr bool writesDestination(InstructionId h) {
  return h < I_COUNT && isDestinationRole(instructions[h].roles[0]);
}

}  // namespace tal
