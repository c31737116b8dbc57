// The kind analysis: the kind each variable is expected to hold, found over
// the whole program, and which instructions a run can hold in registers.
#include <algorithm>

#include "engine/native/emitter.h"

namespace tal::native {

// Runs once per emitter. A first walk over the code marks the sequence variables, then repeated
// passes raise the kind hints and mark the result variables. cacheable() relies on these marks, so
// it calls this before testing an operand.
void Emitter::analyse() {
  if (analysed_) return;
  analysed_ = true;
  hint_.assign(static_cast<size_t>(m_.nvars), K_NONE);
  resultVar_.assign(static_cast<size_t>(m_.nvars), 0);
  seqVar_.assign(static_cast<size_t>(m_.nvars), 0);
  auto index = [this](const TalObject* p) -> int32_t {
    return m_.nvars > 0 && p >= m_.vars && p < m_.vars + m_.nvars ? static_cast<int32_t>(p - m_.vars) : -1;
  };
  // Constants lie outside vars, get index -1 and are passed over.
  auto markSequence = [&](const TalObject* p) {
    int32_t v = index(p);
    if (v >= 0) seqVar_[static_cast<size_t>(v)] = 1;
  };
  for (int32_t r = 0; r < m_.nroutines; ++r)
    for (int32_t i = 0; i < m_.routines[r].count; ++i) {
      const Instruction& in = m_.routines[r].code[i];
      switch (opcodes[in.opcode].instruction) {
        case I_MOVSI:
          markSequence(in.args[1]);
          break;
        case I_MOVDI:
        case I_APPEND:
        case I_CONCEN:
        case I_REPEAT:
          markSequence(in.args[0]);
          break;
        // Only a constant sequence marks the destination here; a copy from another variable does
        // not carry the mark over.
        case I_MOV:
          if (index(in.args[1]) < 0 && in.args[1]->isSequence()) markSequence(in.args[0]);
          break;
        default:
          break;
      }
    }
  auto kindOf = [&](const TalObject* p) -> uint8_t {
    int32_t v = index(p);
    if (v >= 0) return hint_[static_cast<size_t>(v)];
    return p->isSequence() ? K_NONE : static_cast<uint8_t>(p->kind());
  };
  // The kinds are ordered K_NONE, K_INT, K_ATOM and the higher one wins: K_INT with K_ATOM gives
  // K_ATOM. Any other kind counts as K_NONE.
  auto join = [](uint8_t a, uint8_t b) -> uint8_t {
    if (a == K_ATOM || b == K_ATOM) return K_ATOM;
    return a == K_INT || b == K_INT ? K_INT : K_NONE;
  };
  // The kinds that reach each variable, atoms winning: a few passes carry
  // them along copies and arithmetic, and through the value stack from a
  // push right before a call to the pop that starts the routine, and from
  // a push right before a return to the pop right after the call. A
  // variable that still has no kind takes an atom's from arithmetic with
  // an atom.
  std::vector<uint8_t> argKind(static_cast<size_t>(m_.nroutines)), retKind(static_cast<size_t>(m_.nroutines));
  // Looks one instruction back and no further, so a value pushed earlier, or a routine's first
  // instruction, gives K_NONE.
  auto pushedBefore = [&](const Instruction* code, int32_t i) -> uint8_t {
    if (i == 0 || opcodes[code[i - 1].opcode].instruction != I_PUSH) return K_NONE;
    return kindOf(code[i - 1].args[0]);
  };
  // Hints only climb, at most two steps for each variable, so a pass without a change means that
  // later ones would find nothing. The argument and result kinds are rebuilt in each pass from the
  // hints reached so far.
  for (int pass = 0; pass < 6; ++pass) {
    bool changed = false;
    std::fill(argKind.begin(), argKind.end(), K_NONE);
    std::fill(retKind.begin(), retKind.end(), K_NONE);
    for (int32_t r = 0; r < m_.nroutines; ++r) {
      const Instruction* code = m_.routines[r].code;
      for (int32_t i = 0; i < m_.routines[r].count; ++i) {
        InstructionId h = opcodes[code[i].opcode].instruction;
        if (h == I_RET)
          retKind[static_cast<size_t>(r)] = join(retKind[static_cast<size_t>(r)], pushedBefore(code, i));
        if (h == I_CALL && code[i].jump) {
          auto callee = static_cast<size_t>(code[i].routine);
          argKind[callee] = join(argKind[callee], pushedBefore(code, i));
        }
      }
    }
    for (int32_t r = 0; r < m_.nroutines; ++r) {
      for (int32_t i = 0; i < m_.routines[r].count; ++i) {
        const Instruction& in = m_.routines[r].code[i];
        InstructionId h = opcodes[in.opcode].instruction;
        // A result variable is marked but takes no kind from this instruction.
        if (h == I_SETRV) {
          int32_t v = index(in.args[0]);
          if (v >= 0) resultVar_[static_cast<size_t>(v)] = 1;
          continue;
        }
        if (!writesDestination(h)) continue;
        int32_t d = index(in.args[0]);
        if (d < 0) continue;
        uint8_t k = K_NONE;
        switch (h) {
          case I_MOV:
            k = kindOf(in.args[1]);
            break;
          case I_ADD:
          case I_SUB:
          case I_MUL:
          case I_DIV:
          case I_REMAINDER:
          case I_POWER:
            // The destination is also the left operand, so its own hint counts: a K_INT variable
            // plus an atom constant becomes K_ATOM, while one plus an integer constant stays
            // K_INT.
            k = join(hint_[static_cast<size_t>(d)], kindOf(in.args[1]));
            break;
          case I_SQRT:
          case I_SIN:
          case I_COS:
          case I_TAN:
          case I_ARCSIN:
          case I_ARCCOS:
          case I_ARCTAN:
          case I_LOG:
            k = K_ATOM;
            break;
          case I_POP:
            if (i == 0) {
              k = argKind[static_cast<size_t>(r)];
            } else {
              const Instruction& before = m_.routines[r].code[i - 1];
              k = opcodes[before.opcode].instruction == I_CALL && before.jump
                      ? retKind[static_cast<size_t>(before.routine)]
                      : K_NONE;
            }
            break;
          case I_MOVSI:
            k = K_NONE;
            break;
          // Whatever else writes a destination is taken to leave an integer.
          default:
            k = K_INT;
            break;
        }
        // Joining with the old hint keeps it from ever going down, which the early exit of the
        // loop depends on.
        uint8_t j = join(hint_[static_cast<size_t>(d)], k);
        if (j != hint_[static_cast<size_t>(d)]) {
          hint_[static_cast<size_t>(d)] = j;
          changed = true;
        }
        // An operand with no kind yet, in arithmetic with an atom.
        bool arithmetic = h == I_ADD || h == I_SUB || h == I_MUL || h == I_DIV;
        int32_t o = arithmetic ? index(in.args[1]) : -1;
        // Reads the destination's hint after the update above. An operand already known as K_INT
        // keeps its kind.
        if (o >= 0 && hint_[static_cast<size_t>(o)] == K_NONE && hint_[static_cast<size_t>(d)] == K_ATOM) {
          hint_[static_cast<size_t>(o)] = K_ATOM;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
}

// True when the instruction's operands suit the register form. Lean code refuses everything before
// the analysis is run, and an operand that operand() rejects refuses the instruction.
bool Emitter::cacheable(Instruction* pc) {
  if (lean_) return false;
  analyse();
  InstructionId h = opcodes[pc->opcode].instruction;
  int n = opcodes[pc->opcode].nargs;
  Arg o[3];
  for (int j = 0; j < n; ++j)
    if (!operand(pc->args[j], &o[j])) return false;
  auto plainValue = [&](const Arg& a) {
    return a.var ? !isResultVar(a) && !isSeqVar(a) : !a.p->isSequence();
  };
  // At least one side must be a variable; a comparison of two constants is refused.
  if (isComparison(h)) return (o[0].var || o[1].var) && plainValue(o[0]) && plainValue(o[1]);
  switch (h) {
    case I_SETRV:
      return true;
    case I_MOV:
    case I_ADD:
    case I_SUB:
    case I_MUL:
      return !isResultVar(o[0]) && plainValue(o[1]);
    case I_DIV:
      // A constant integer zero as divisor is refused here, while a variable divisor is accepted
      // whatever it may hold at run time.
      return !isResultVar(o[0]) && plainValue(o[1]) && !(o[1].isInt() && o[1].p->integer() == 0);
    case I_REMAINDER:
      return !isResultVar(o[0]) && (o[1].var ? !isResultVar(o[1]) : o[1].isInt() && o[1].p->integer() != 0);
    case I_JMP:
      return pc->jump != nullptr;
    case I_CJMP:
      return pc->jump != nullptr;
    // The element's destination must not be marked as a sequence, but the source may be, since it
    // is the sequence being read. A constant index must be an integer.
    case I_MOVSI:
      return !isResultVar(o[0]) && !isSeqVar(o[0]) &&
             (o[1].var ? !isResultVar(o[1]) : o[1].p->isSequence()) &&
             (o[2].var ? !isResultVar(o[2]) : o[2].isInt());
    case I_MOVDI:
      // The destination is the sequence written to, so it is tested only for being a result
      // variable; plainValue would refuse it, as analyse() marks every such variable.
      return !isResultVar(o[0]) && plainValue(o[1]) && (o[2].var ? !isResultVar(o[2]) : o[2].isInt());
    case I_PUSH:
      return plainValue(o[0]);
    case I_POP:
      return !isResultVar(o[0]);
    case I_SQRT:
      // The operand is both source and destination, so a constant cannot stand here.
      return o[0].var && !isResultVar(o[0]);
    default:
      return false;
  }
}

}  // namespace tal::native
