#pragma once
// The instruction handlers, one per instruction of opcodes.def, and the fused
// handlers of fusions.def.
//
// Each takes the current instruction and gives the next: ordinary handlers
// pc + 1, control flow its target. Operand 0 of a writing instruction is
// already its destination variable (see Instruction). They are inline so that
// the loop compiles each into its own dispatch slot; the common integer cases
// come before the general operation. The handlers are the one layer that
// writes the result register.
#include "engine/ops.h"
#include "machine/instruct.h"
#include "machine/machine.h"
#include "machine/vars.h"
#include "runtime/attributes.h"
#include "values/divisor.h"
#include "values/talobject.h"

namespace tal {

#define TAL_D (pc->args[0])
#define TAL_A (pc->args[1])
#define TAL_B (pc->args[2])
// Before an operation that may stop the machine: where it stands.
#define TAL_PLACE() (m.placePc = pc)

[[noreturn]] inline void noResultRegister(Machine& m, const Instruction* pc, const char* what) {
  fault(m, pc, "%s before any setrv", what);
}

TAL_INLINE Instruction* SETRV(Machine& m, Instruction* pc) {
  m.rv = TAL_D;
  return pc + 1;
}

TAL_INLINE Instruction* MOV(Machine& m, Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* o = TAL_A;
  if (!d->isSequence() && !o->isSequence())
    d->copyScalar(o);
  else
    TAL_PLACE(), d->movDisjoint(m.heap, o);
  return pc + 1;
}

// MOVDI d, val, index: the index is the last operand, the value the middle.
// A scalar stored over a scalar element at an integer index in range is done
// here; everything else by the operation.
TAL_INLINE Instruction* MOVDI(Machine& m, Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* val = TAL_A;
  const TalObject* index = TAL_B;
  if (d->isSequence() && index->isInteger() && !val->isSequence()) {
    uint32_t k = static_cast<uint32_t>(index->integer()) - 1u;
    if (k < static_cast<uint32_t>(d->length()) && !d->elements()[k].isSequence()) {
      d->elements()[k].copyScalar(val);
      return pc + 1;
    }
  }
  TAL_PLACE();
  d->movdi(m.heap, index, val);
  return pc + 1;
}
TAL_INLINE Instruction* MOVSI(Machine& m, Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* val = TAL_A;
  const TalObject* index = TAL_B;
  if (val->isSequence() && index->isInteger() && !d->isSequence()) {
    uint32_t k = static_cast<uint32_t>(index->integer()) - 1u;
    if (k < static_cast<uint32_t>(val->length()) && !val->elements()[k].isSequence()) {
      d->copyScalar(val->elements() + k);
      return pc + 1;
    }
  }
  TAL_PLACE();
  d->movsi(m.heap, index, val);
  return pc + 1;
}

// Two integers or two atoms first; everything else (mixed kinds, sequences,
// the messages) through the element-wise walk. (t1 | t2) is 1 only for two
// integers and 2 only for two atoms.
#define TAL_ARITH(Name, op, intRule, atomOp)                  \
  TAL_INLINE Instruction* Name(Machine& m, Instruction* pc) { \
    TalObject* d = TAL_D;                                     \
    const TalObject* o = TAL_A;                               \
    int32_t kinds = pairKinds(d, o);                          \
    if (kinds == T_INTEGER)                                   \
      d->storeInteger(intRule(d->integer(), o->integer()));   \
    else if (kinds == T_ATOM)                                 \
      d->storeAtom(d->atom() atomOp o->atom());               \
    else                                                      \
      TAL_PLACE(), d->op(o);                                  \
    return pc + 1;                                            \
  }
TAL_ARITH(ADD, add, wrapAdd, +)
TAL_ARITH(SUB, sub, wrapSub, -)
TAL_ARITH(MUL, mul, wrapMul, *)
#undef TAL_ARITH

// An immediate integer divisor other than 0, 1 and -1 divides by its
// reciprocal (pc->reciprocal, see Instruction); other positive divisors by
// the hardware; 0 and -1 take the general path, which handles both.
TAL_INLINE Instruction* DIV(Machine& m, Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* o = TAL_A;
  int32_t kinds = pairKinds(d, o);
  if (kinds == T_INTEGER && pc->reciprocal)
    d->storeInteger(divisor::quotient(d->integer(), o->integer(), pc->reciprocal));
  else if (kinds == T_INTEGER && o->integer() > 0)
    d->storeInteger(d->integer() / o->integer());
  else if (kinds == T_ATOM)
    d->storeAtom(d->atom() / o->atom());
  else
    TAL_PLACE(), d->div(o);
  return pc + 1;
}
TAL_INLINE Instruction* REMAINDER(Machine& m, Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* o = TAL_A;
  int32_t kinds = pairKinds(d, o);
  if (kinds == T_INTEGER && pc->reciprocal)
    d->storeInteger(divisor::remainder(d->integer(), divisor::magnitudeOf(o->integer()), pc->reciprocal));
  else if (kinds == T_INTEGER && o->integer() > 0)
    d->storeInteger(d->integer() % o->integer());
  else
    TAL_PLACE(), d->remainder(o);
  return pc + 1;
}

#define TAL_BINARY(Name, op)                                  \
  TAL_INLINE Instruction* Name(Machine& m, Instruction* pc) { \
    TAL_PLACE();                                              \
    TAL_D->op(TAL_A);                                         \
    return pc + 1;                                            \
  }
TAL_BINARY(AND, and_)
TAL_BINARY(OR, or_)
TAL_BINARY(XOR, xor_)
TAL_BINARY(MOVLEN, movlen)
TAL_BINARY(ANDBITS, andbits)
TAL_BINARY(ORBITS, orbits)
TAL_BINARY(XORBITS, xorbits)
TAL_BINARY(POWER, power)
#undef TAL_BINARY

// The operations that copy or make storage, from the machine's heap.
#define TAL_STORING(Name, op)                                 \
  TAL_INLINE Instruction* Name(Machine& m, Instruction* pc) { \
    TAL_PLACE();                                              \
    TAL_D->op(m.heap, TAL_A);                                 \
    return pc + 1;                                            \
  }
TAL_STORING(REPEAT, repeat)
TAL_STORING(APPEND, append)
TAL_STORING(PREPEND, prepend)
TAL_STORING(CONCEN, concen)
#undef TAL_STORING

TAL_INLINE Instruction* RAND(Machine& m, Instruction* pc) {
  TAL_PLACE();
  TAL_D->rand(m.heap, m.IX, TAL_A);
  return pc + 1;
}

#define TAL_UNARY(Name, op)                                   \
  TAL_INLINE Instruction* Name(Machine& m, Instruction* pc) { \
    TAL_PLACE();                                              \
    TAL_D->op();                                              \
    return pc + 1;                                            \
  }
TAL_UNARY(NOT, not_)
TAL_UNARY(FLOOR, Floor)
TAL_UNARY(SQRT, Sqrt)
TAL_UNARY(SIN, Sin)
TAL_UNARY(ARCSIN, arcsin)
TAL_UNARY(COS, Cos)
TAL_UNARY(ARCCOS, arccos)
TAL_UNARY(TAN, Tan)
TAL_UNARY(ARCTAN, arctan)
TAL_UNARY(LOG, Log)
#undef TAL_UNARY

// The complement of the destination; an operand that names no variable
// (null here) leaves everything as it was.
TAL_INLINE Instruction* NOTBITS(Machine& m, Instruction* pc) {
  if (TalObject* d = TAL_D) TAL_PLACE(), d->notbits();
  return pc + 1;
}

// Relational comparisons: two integers or two atoms are compared here;
// anything else, faults included, by the operation. _compare gives 1 or 0
// when it wrote the register, -1 when it did not (a sequence on the left,
// reported here: "can't ce sequences.").
#define TAL_RELATIONAL(Name, op, rel)                                \
  TAL_INLINE int Name##_compare(Machine& m, const Instruction* pc) { \
    const TalObject* a = TAL_D;                                      \
    const TalObject* b = TAL_A;                                      \
    TalObject* reg = m.rv;                                           \
    if (!reg) noResultRegister(m, pc, #op);                          \
    int32_t kinds = pairKinds(a, b);                                 \
    int r;                                                           \
    if (kinds == T_INTEGER)                                          \
      r = a->integer() rel b->integer();                             \
    else if (kinds == T_ATOM)                                        \
      r = a->atom() rel b->atom();                                   \
    else if (TAL_PLACE(), (r = a->op(b)) < 0)                        \
      return warnSequenceLeft(m, pc, #op), r;                        \
    reg->setInteger(r);                                              \
    return r;                                                        \
  }                                                                  \
  TAL_INLINE Instruction* Name(Machine& m, Instruction* pc) {        \
    Name##_compare(m, pc);                                           \
    return pc + 1;                                                   \
  }
TAL_RELATIONAL(CE, ce, ==)
TAL_RELATIONAL(CNE, cne, !=)
TAL_RELATIONAL(CL, cl, <)
TAL_RELATIONAL(CG, cg, >)
TAL_RELATIONAL(CLE, cle, <=)
TAL_RELATIONAL(CGE, cge, >=)
#undef TAL_RELATIONAL

TAL_INLINE Instruction* CMP(Machine& m, Instruction* pc) {
  if (!m.rv) noResultRegister(m, pc, "cmp");
  TAL_PLACE();
  setRv(m, TAL_D->cmp(TAL_A));
  return pc + 1;
}
TAL_INLINE Instruction* EQU(Machine& m, Instruction* pc) {
  if (!m.rv) noResultRegister(m, pc, "equ");
  TAL_PLACE();
  setRv(m, TAL_D->equ(TAL_A));
  return pc + 1;
}

TAL_INLINE Instruction* RET(Machine& m, Instruction* pc) {
  return ret(m, pc);
}

// Calls and taken jumps arrive at their target (machine/instruct.h).
TAL_INLINE Instruction* CALL(Machine& m, Instruction* pc) {
  if (pc->jump) return arrive(m, enter(m, pc, pc->routine, pc->jump));
  return arrive(m, call(m, pc, integerOperand(m, pc, TAL_D, "the routine number")));
}

TAL_INLINE Instruction* JMP(Machine& m, Instruction* pc) {
  if (pc->jump) return arrive(m, pc->jump);
  return arrive(m, jmp(m, pc, integerOperand(m, pc, TAL_D, "the jump label")));
}

// The label is looked at only when the jump is taken.
TAL_INLINE Instruction* CJMP(Machine& m, Instruction* pc) {
  if (!jumpCondition(TAL_A)) return pc + 1;
  if (pc->jump) return arrive(m, pc->jump);
  return arrive(m, labelTarget(m, pc, integerOperand(m, pc, TAL_D, "the jump label")));
}

TAL_INLINE Instruction* END(Machine& m, Instruction*) {
  end(m);
}
TAL_INLINE Instruction* ERR(Machine& m, Instruction* pc) {
  err(m, pc, TAL_D);
}

TAL_INLINE Instruction* PUSH(Machine& m, Instruction* pc) {
  Push(m, pc, TAL_D);
  return pc + 1;
}
TAL_INLINE Instruction* POP(Machine& m, Instruction* pc) {
  Pop(m, pc, TAL_D);
  return pc + 1;
}
TAL_INLINE Instruction* LDSS(Machine& m, Instruction* pc) {
  ldss(m, TAL_D);
  return pc + 1;
}
TAL_INLINE Instruction* OSCALL(Machine& m, Instruction* pc) {
  oscall(m, pc, TAL_D);
  return pc + 1;
}

// The register is reset before the tested value is looked at, so a test of
// the register itself examines the integer it has just become.
#define TAL_KIND_TEST(Name, op)                               \
  TAL_INLINE Instruction* Name(Machine& m, Instruction* pc) { \
    if (!m.rv) noResultRegister(m, pc, #op);                  \
    setRv(m, 0);                                              \
    m.rv->storeInteger(TalObject::op(TAL_D));                 \
    return pc + 1;                                            \
  }
TAL_KIND_TEST(ISINTEGER, isinteger)
TAL_KIND_TEST(ISATOM, isatom)
TAL_KIND_TEST(ISSEQUENCE, issequence)
#undef TAL_KIND_TEST

// ---- Fused handlers (fusions.def) ---------------------------------------

// step<H> is handler H, for composing handlers by their ids.
template <InstructionId H>
Instruction* step(Machine& m, Instruction* pc);
#define TAL_OP(first, Name, r0, r1, r2, ...)                              \
  template <>                                                             \
  TAL_INLINE Instruction* step<I_##Name>(Machine & m, Instruction * pc) { \
    return Name(m, pc);                                                   \
  }
#include "engine/opcodes.def"
#undef TAL_OP

// The relational comparison H as a test that gives its result (-1: none).
template <InstructionId H>
int compareStep(Machine& m, const Instruction* pc);
#define TAL_COMPARE_STEP(Name)                                               \
  template <>                                                                \
  TAL_INLINE int compareStep<I_##Name>(Machine & m, const Instruction* pc) { \
    return Name##_compare(m, pc);                                            \
  }
TAL_COMPARE_STEP(CE)
TAL_COMPARE_STEP(CNE)
TAL_COMPARE_STEP(CL)
TAL_COMPARE_STEP(CG)
TAL_COMPARE_STEP(CLE)
TAL_COMPARE_STEP(CGE)
#undef TAL_COMPARE_STEP

constexpr bool isRelational(InstructionId h) {
  return h == I_CE || h == I_CNE || h == I_CL || h == I_CG || h == I_CLE || h == I_CGE;
}

// A comparison and the conditional jump after it. When the jump tests the
// register just written, the comparison's result decides it directly.
template <InstructionId C>
TAL_INLINE Instruction* compareJump(Machine& m, Instruction* pc) {
  int r = compareStep<C>(m, pc);
  Instruction* next = pc + 1;
  if (r >= 0 && next->args[1] == m.rv) {
    if (!r) return next + 1;
    if (next->jump) return arrive(m, next->jump);
  }
  return CJMP(m, next);
}

// The instructions A, B (and C) in order, dispatching once.
template <InstructionId A, InstructionId B, InstructionId C>
TAL_INLINE Instruction* fused(Machine& m, Instruction* pc) {
  if constexpr (C != I_NONE)
    return fused<B, C, I_NONE>(m, step<A>(m, pc));
  else if constexpr (isRelational(A) && B == I_CJMP)
    return compareJump<A>(m, pc);
  else
    return step<B>(m, step<A>(m, pc));
}

#define TAL_FUSION(Name, A, B, C)                             \
  TAL_INLINE Instruction* Name(Machine& m, Instruction* pc) { \
    return fused<I_##A, I_##B, I_##C>(m, pc);                 \
  }
#include "engine/fusions.def"
#undef TAL_FUSION

// After the last instruction of every routine.
TAL_INLINE Instruction* GUARD(Machine& m, Instruction* pc) {
  fault(m, pc, "ran past the last instruction of the routine");
}

using HandlerFn = Instruction* (*)(Machine& m, Instruction* pc);

// The handler of every instruction, by its id; the guard's last (I_NONE).
inline constexpr HandlerFn kHandlers[I_COUNT + 1] = {
#define TAL_OP(first, Name, r0, r1, r2, ...) Name,
#include "engine/opcodes.def"
#undef TAL_OP
    GUARD};

#undef TAL_D
#undef TAL_A
#undef TAL_B
#undef TAL_PLACE

}  // namespace tal
