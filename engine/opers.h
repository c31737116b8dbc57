#pragma once
// The instruction handlers. Each takes the current instruction and gives the
// next: ordinary handlers pc + 1, control flow its target. Operand 0 of a
// writing instruction is already its destination variable (see Instruction).
//
// They are inline so that the loop compiles each into its own dispatch slot;
// the common integer cases come before the general operation.
#include "engine/interp.h"
#include "machine/instruct.h"
#include "machine/vars.h"
#include "runtime/attributes.h"

namespace tal {

#define TAL_D (pc->args[0])
#define TAL_A (pc->args[1])
#define TAL_B (pc->args[2])

[[noreturn]] inline void noResultRegister(const Instruction* pc, const char* what) {
  fault(pc, "%s before any setrv", what);
}

TAL_INLINE Instruction* SETRV(Instruction* pc) {
  rv = TAL_D;
  return pc + 1;
}

TAL_INLINE Instruction* MOV(Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* o = TAL_A;
  if (!d->isSequence() && !o->isSequence())
    d->copyScalar(o);
  else
    d->movDisjoint(o);
  return pc + 1;
}

// MOVDI d, val, index: the index is the last operand, the value the middle.
// A scalar stored over a scalar element at an integer index in range is done
// here; everything else by the operation.
TAL_INLINE Instruction* MOVDI(Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* val = TAL_A;
  const TalObject* index = TAL_B;
  if (d->type == T_SEQUENCE && index->type == T_INTEGER && !val->isSequence()) {
    uint32_t k = static_cast<uint32_t>(index->iVal) - 1u;
    if (k < static_cast<uint32_t>(d->size) && !d->children[k].isSequence()) {
      d->children[k].copyScalar(val);
      return pc + 1;
    }
  }
  d->movdi(index, val);
  return pc + 1;
}
TAL_INLINE Instruction* MOVSI(Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* val = TAL_A;
  const TalObject* index = TAL_B;
  if (val->type == T_SEQUENCE && index->type == T_INTEGER && !d->isSequence()) {
    uint32_t k = static_cast<uint32_t>(index->iVal) - 1u;
    if (k < static_cast<uint32_t>(val->size) && !val->children[k].isSequence()) {
      d->copyScalar(val->children + k);
      return pc + 1;
    }
  }
  d->movsi(index, val);
  return pc + 1;
}

// Two integers or two atoms first; everything else (mixed kinds, sequences,
// the messages) through the element-wise walk. (t1 | t2) is 1 only for two
// integers and 2 only for two atoms.
#define TAL_ARITH(Name, op, intRule, atomOp)      \
  TAL_INLINE Instruction* Name(Instruction* pc) { \
    TalObject* d = TAL_D;                         \
    const TalObject* o = TAL_A;                   \
    int32_t kinds = d->type | o->type;            \
    if (kinds == T_INTEGER)                       \
      d->iVal = intRule(d->iVal, o->iVal);        \
    else if (kinds == T_ATOM)                     \
      d->aVal = d->aVal atomOp o->aVal;           \
    else                                          \
      d->op(o);                                   \
    return pc + 1;                                \
  }
TAL_ARITH(ADD, add, wrapAdd, +)
TAL_ARITH(SUB, sub, wrapSub, -)
TAL_ARITH(MUL, mul, wrapMul, *)
#undef TAL_ARITH

// Division by 0 and by -1 take the general path, which handles both.
TAL_INLINE Instruction* DIV(Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* o = TAL_A;
  int32_t kinds = d->type | o->type;
  if (kinds == T_INTEGER && o->iVal > 0)
    d->iVal /= o->iVal;
  else if (kinds == T_ATOM)
    d->aVal /= o->aVal;
  else
    d->div(o);
  return pc + 1;
}
TAL_INLINE Instruction* REMAINDER(Instruction* pc) {
  TalObject* d = TAL_D;
  const TalObject* o = TAL_A;
  if ((d->type | o->type) == T_INTEGER && o->iVal > 0)
    d->iVal %= o->iVal;
  else
    d->remainder(o);
  return pc + 1;
}

#define TAL_BINARY(Name, op)                      \
  TAL_INLINE Instruction* Name(Instruction* pc) { \
    TAL_D->op(TAL_A);                             \
    return pc + 1;                                \
  }
TAL_BINARY(AND, and_)
TAL_BINARY(OR, or_)
TAL_BINARY(XOR, xor_)
TAL_BINARY(MOVLEN, movlen)
TAL_BINARY(REPEAT, repeat)
TAL_BINARY(APPEND, append)
TAL_BINARY(PREPEND, prepend)
TAL_BINARY(CONCEN, concen)
TAL_BINARY(ANDBITS, andbits)
TAL_BINARY(ORBITS, orbits)
TAL_BINARY(XORBITS, xorbits)
TAL_BINARY(RAND, rand)
TAL_BINARY(POWER, power)
#undef TAL_BINARY

#define TAL_UNARY(Name, op)                       \
  TAL_INLINE Instruction* Name(Instruction* pc) { \
    TAL_D->op();                                  \
    return pc + 1;                                \
  }
TAL_UNARY(NOT, not_)
TAL_UNARY(NOTBITS, notbits)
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

// Relational comparisons: two integers or two atoms are compared here;
// anything else, messages included, by the operation. _compare gives 1 or 0
// when it wrote the register, -1 when it did not (a sequence on the left).
#define TAL_RELATIONAL(Name, op, rel)                    \
  TAL_INLINE int Name##_compare(const Instruction* pc) { \
    const TalObject* a = TAL_D;                          \
    const TalObject* b = TAL_A;                          \
    TalObject* reg = rv;                                 \
    if (!reg) noResultRegister(pc, #op);                 \
    int32_t kinds = a->type | b->type;                   \
    int r;                                               \
    if (kinds == T_INTEGER)                              \
      r = a->iVal rel b->iVal;                           \
    else if (kinds == T_ATOM)                            \
      r = a->aVal rel b->aVal;                           \
    else {                                               \
      a->op(b);                                          \
      return -1;                                         \
    }                                                    \
    reg->setInteger(r);                                  \
    return r;                                            \
  }                                                      \
  TAL_INLINE Instruction* Name(Instruction* pc) {        \
    Name##_compare(pc);                                  \
    return pc + 1;                                       \
  }
TAL_RELATIONAL(CE, ce, ==)
TAL_RELATIONAL(CNE, cne, !=)
TAL_RELATIONAL(CL, cl, <)
TAL_RELATIONAL(CG, cg, >)
TAL_RELATIONAL(CLE, cle, <=)
TAL_RELATIONAL(CGE, cge, >=)
#undef TAL_RELATIONAL

TAL_INLINE Instruction* CMP(Instruction* pc) {
  if (!rv) noResultRegister(pc, "cmp");
  TAL_D->cmp(TAL_A);
  return pc + 1;
}
TAL_INLINE Instruction* EQU(Instruction* pc) {
  if (!rv) noResultRegister(pc, "equ");
  TAL_D->equ(TAL_A);
  return pc + 1;
}

TAL_INLINE Instruction* RET(Instruction* pc) {
  return ret(pc);
}

TAL_INLINE Instruction* CALL(Instruction* pc) {
  if (pc->jump) return enter(pc, pc->routine, pc->jump);
  return call(pc, integerOperand(pc, TAL_D, "the routine number"));
}

TAL_INLINE Instruction* JMP(Instruction* pc) {
  if (pc->jump) return pc->jump;
  return jmp(pc, integerOperand(pc, TAL_D, "the jump label"));
}

// The label is looked at only when the jump is taken.
TAL_INLINE Instruction* CJMP(Instruction* pc) {
  if (!jumpCondition(TAL_A)) return pc + 1;
  if (pc->jump) return pc->jump;
  return labelTarget(pc, integerOperand(pc, TAL_D, "the jump label"));
}

// A comparison followed by a conditional jump, run as one step: the loop
// fuses the pair when it starts (the jump stays in place for other paths
// that reach it).
// When the jump tests the register just written, the comparison's result
// decides it directly.
#define TAL_FUSED(Name)                                  \
  TAL_INLINE Instruction* Name##_CJMP(Instruction* pc) { \
    int r = Name##_compare(pc);                          \
    Instruction* next = pc + 1;                          \
    if (r >= 0 && next->args[1] == rv) {                 \
      if (!r) return next + 1;                           \
      if (next->jump) return next->jump;                 \
    }                                                    \
    return CJMP(next);                                   \
  }
#define TAL_COMPARE_JUMPS(X) X(CE) X(CNE) X(CL) X(CG) X(CLE) X(CGE)
TAL_COMPARE_JUMPS(TAL_FUSED)
#undef TAL_FUSED

TAL_INLINE Instruction* END(Instruction*) {
  end();
}
TAL_INLINE Instruction* ERR(Instruction* pc) {
  err(pc, TAL_D);
}

TAL_INLINE Instruction* PUSH(Instruction* pc) {
  Push(TAL_D);
  return pc + 1;
}
TAL_INLINE Instruction* POP(Instruction* pc) {
  Pop(pc, TAL_D);
  return pc + 1;
}
TAL_INLINE Instruction* LDSS(Instruction* pc) {
  ldss(TAL_D);
  return pc + 1;
}
TAL_INLINE Instruction* OSCALL(Instruction* pc) {
  oscall(pc, TAL_D);
  return pc + 1;
}

#define TAL_KIND_TEST(Name, op)                   \
  TAL_INLINE Instruction* Name(Instruction* pc) { \
    if (!rv) noResultRegister(pc, #op);           \
    rv->op(TAL_D);                                \
    return pc + 1;                                \
  }
TAL_KIND_TEST(ISINTEGER, isinteger)
TAL_KIND_TEST(ISATOM, isatom)
TAL_KIND_TEST(ISSEQUENCE, issequence)
#undef TAL_KIND_TEST

// Pairs and triples that the loop runs as one step when the hooks allow it.
// The first instruction's slot then jumps to the combined handler, which
// runs the instructions in order and dispatches once; the later instructions
// stay in place for every other path that reaches them. A combined handler
// is the composition of the handlers, so it behaves exactly as they do in
// sequence.
//
// Chosen for the code that compilers for a two-operand machine emit all the
// time: pushing an argument and calling, pushing a result and returning,
// popping several values, a copy followed by an operation on the copy (d =
// a + b is mov d, a; add d, b), chains of arithmetic on one value, the step
// of a counted loop (add i, 1; cl i, n; cjmp loop) and a routine's test of
// its argument (pop n; cl n, 2; cjmp base). Take care to measure with bench/ when changing
// this list: each entry costs code size in the loop.
#define TAL_CHAINS(X)                                                                                \
  X(PUSH, CALL)                                                                                      \
  X(PUSH, RET) X(PUSH, ADD) X(PUSH, SUB) X(POP, POP) X(MOV, ADD) X(MOV, SUB) X(MOV, MUL) X(ADD, ADD) \
      X(ADD, SUB) X(ADD, MUL) X(SUB, ADD) X(SUB, SUB) X(SUB, MUL) X(MUL, ADD) X(MUL, SUB) X(MUL, MUL)
// A step (add or sub, or a pop taking an argument) followed by a
// compare-then-jump: X(step, compare).
#define TAL_STEP_JUMPS_FOR(X, A) X(A, CE) X(A, CNE) X(A, CL) X(A, CG) X(A, CLE) X(A, CGE)
#define TAL_STEP_JUMPS(X) TAL_STEP_JUMPS_FOR(X, ADD) TAL_STEP_JUMPS_FOR(X, SUB) TAL_STEP_JUMPS_FOR(X, POP)

#define TAL_CHAIN(A, B)                              \
  TAL_INLINE Instruction* A##_##B(Instruction* pc) { \
    return B(A(pc));                                 \
  }
TAL_CHAINS(TAL_CHAIN)
#undef TAL_CHAIN

#define TAL_STEP_JUMP(A, C)                                 \
  TAL_INLINE Instruction* A##_##C##_CJMP(Instruction* pc) { \
    return C##_CJMP(A(pc));                                 \
  }
TAL_STEP_JUMPS(TAL_STEP_JUMP)
#undef TAL_STEP_JUMP

// After the last instruction of every routine.
TAL_INLINE Instruction* GUARD(Instruction* pc) {
  fault(pc, "ran past the last instruction of the routine");
}

#undef TAL_D
#undef TAL_A
#undef TAL_B

}  // namespace tal
