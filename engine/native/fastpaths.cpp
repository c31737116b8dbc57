// The fast paths of single instructions on variables in memory, behind kind
// guards that fall back to the generic form, and the arithmetic the runs share.
#include "engine/native/emitter.h"
#include "engine/native/guard.h"
#include "values/divisor.h"

namespace tal::native {

// Decodes the operands, then hands the instruction to one emitter; true means its inline code is
// complete, false leaves the instruction to its generic form. A run-time guard that fails jumps to
// slow(pc), where the whole instruction runs in that form, so the emitters place their guards
// ahead of their first store to a variable or the stack. The helpers pass values in fixed
// registers: copyScalar wants the kind in ecx, element leaves an address in rax, resultInRsi
// leaves one in rsi, and the reciprocal code takes r9d and answers in edx. In the lean form only
// control instructions are emitted inline.
bool Emitter::fast(Instruction* pc) {
  InstructionId h = opcodes[pc->opcode].instruction;
  if (lean_ && !isControl(h)) return false;
  int n = opcodes[pc->opcode].nargs;
  Arg o[3];
  for (int j = 0; j < n; ++j)
    if (!operand(pc->args[j], &o[j])) return false;
  if (isComparison(h)) return compare(pc, h, o[0], o[1]);
  switch (h) {
    case I_SETRV:
      select(o[0]);
      return true;
    case I_MOV:
      return mov(pc, o[0], o[1]);
    case I_ADD:
    case I_SUB:
    case I_MUL:
      return arith(pc, h, o[0], o[1]);
    case I_DIV:
    case I_REMAINDER:
      return division(pc, h, o[0], o[1]);
    case I_JMP:
      if (!pc->jump) return false;
      a_.jmp(labelAt(static_cast<int32_t>(pc->jump - rt_->code)));
      return true;
    case I_CJMP:
      return cjmp(pc, o[1]);
    case I_CALL:
      return call(pc);
    case I_RET:
      return ret(pc);
    case I_PUSH:
      return push(pc, o[0]);
    case I_POP:
      return pop(pc, o[0]);
    case I_MOVSI:
      return movsi(pc, o[0], o[1], o[2]);
    case I_MOVDI:
      return movdi(pc, o[0], o[1], o[2]);
    case I_MOVLEN:
      return movlen(pc, o[0], o[1]);
    default:
      return false;
  }
}

// Stores the variable's address, not its value, as the machine's result register; resultInRsi
// reads it back when a comparison needs somewhere to write.
void Emitter::select(const Arg& v) {
  a_.lea(x86::rax, field(v, 0, 0));
  a_.mov(state(kMachineRv, 8), x86::rax);
}

void Emitter::guardKind(Instruction* pc, const Arg& v, int32_t kind) {
  a_.cmp(typeOf(v), kind);
  a_.jne(slow(pc));
}

// Used on destinations as well as sources: overwriting a slot that holds a sequence would lose the
// storage it owns.
void Emitter::guardNotSequence(Instruction* pc, const Arg& v) {
  a_.cmp(typeOf(v), T_SEQUENCE);
  a_.je(slow(pc));
}

void Emitter::storeImmScalar(const x86::Mem& valueBase, const TalObject* s) {
  x86::Mem t = valueBase;
  t.addOffset(kValueKind);
  t.setSize(4);
  a_.mov(t, s->kind());
  // x86 cannot store a 64-bit immediate to memory, so the payload passes through rcx. Callers may
  // keep the target's address in rax, but nothing of their own in rcx.
  a_.mov(x86::rcx, payloadBits(s));
  x86::Mem p = valueBase;
  p.addOffset(kValuePayload);
  p.setSize(8);
  a_.mov(p, x86::rcx);
}

// The caller must have the source's kind in ecx already, usually because it has just tested it.
// Overwrites rdx and leaves rax alone, so either operand may be addressed through rax. The
// operands are taken by value because addOffset and setSize change them.
void Emitter::copyScalar(x86::Mem dst, x86::Mem src) {
  src.addOffset(kValuePayload);
  src.setSize(8);
  a_.mov(x86::rdx, src);
  x86::Mem t = dst;
  dst.addOffset(kValuePayload);
  dst.setSize(8);
  a_.mov(dst, x86::rdx);
  t.addOffset(kValueKind);
  t.setSize(4);
  a_.mov(t, x86::ecx);
}

bool Emitter::mov(Instruction* pc, const Arg& d, const Arg& s) {
  if (s.var && s.p == d.p) return true;  // a copy of itself changes nothing
  if (!s.var && s.p->isSequence()) return false;
  guardNotSequence(pc, d);
  if (!s.var) {
    storeImmScalar(field(d, 0, 0), s.p);
    return true;
  }
  a_.mov(x86::eax, typeOf(s));
  a_.cmp(x86::eax, T_SEQUENCE);
  a_.je(slow(pc));
  // All 8 payload bytes are copied whatever the kind, which covers an integer's 4 as well, so no
  // branch on the kind is needed.
  a_.mov(x86::rcx, atomOf(s));
  a_.mov(atomOf(d), x86::rcx);
  a_.mov(typeOf(d), x86::eax);
  return true;
}

// Works on 32 bits with no overflow check, so a result out of range wraps: 2147483647 + 1 gives
// -2147483648.
void Emitter::intOp(InstructionId h, const x86::Gp& dst, const asmjit::Operand& src) {
  if (h == I_ADD) {
    if (src.isImm())
      a_.add(dst, src.as<Imm>());
    else
      a_.add(dst, src.as<x86::Mem>());
  } else if (h == I_SUB) {
    if (src.isImm())
      a_.sub(dst, src.as<Imm>());
    else
      a_.sub(dst, src.as<x86::Mem>());
  } else {
    if (src.isImm())
      a_.imul(dst, dst, src.as<Imm>());
    else
      a_.imul(dst, src.as<x86::Mem>());
  }
}

void Emitter::atomOp(InstructionId h, const x86::Xmm& dst, const x86::Xmm& src) {
  if (h == I_ADD)
    a_.addsd(dst, src);
  else if (h == I_SUB)
    a_.subsd(dst, src);
  else if (h == I_MUL)
    a_.mulsd(dst, src);
  else
    a_.divsd(dst, src);
}

void Emitter::atomVarOp(Instruction* pc, InstructionId h, const Arg& d, const Arg& o) {
  // Expects the operands' common kind still in eax from guardSameKind. Two sequences also have
  // equal kinds and reach this point, and this test sends them to the generic form.
  a_.cmp(x86::eax, T_ATOM);
  a_.jne(slow(pc));
  a_.movsd(x86::xmm0, atomOf(d));
  a_.movsd(x86::xmm1, atomOf(o));
  atomOp(h, x86::xmm0, x86::xmm1);
  a_.movsd(atomOf(d), x86::xmm0);
}

void Emitter::loadAtomConst(const x86::Xmm& x, double v) {
  a_.mov(x86::rax, doubleBits(v));
  a_.movq(x, x86::rax);
}

// The constant is already a double, converted when the code is generated: an atom 1.5 plus the
// integer immediate 2 adds 2.0 and stores 3.5.
void Emitter::atomImmOp(Instruction* pc, InstructionId h, const Arg& d, double v) {
  guardKind(pc, d, T_ATOM);
  a_.movsd(x86::xmm0, atomOf(d));
  loadAtomConst(x86::xmm1, v);
  atomOp(h, x86::xmm0, x86::xmm1);
  a_.movsd(atomOf(d), x86::xmm0);
}

// Falls through with two integers and jumps to notInt with two values of another shared kind,
// which may be sequences; eax keeps that kind for the code there. Mixed kinds go to the generic
// form.
void Emitter::guardSameKind(Instruction* pc, const Arg& d, const Arg& o, Label notInt) {
  a_.mov(x86::eax, typeOf(d));
  a_.cmp(x86::eax, typeOf(o));
  a_.jne(slow(pc));
  a_.cmp(x86::eax, T_INTEGER);
  a_.jne(notInt);
}

bool Emitter::arith(Instruction* pc, InstructionId h, const Arg& d, const Arg& o) {
  if (!o.var) {
    if (o.p->isSequence()) return false;
    Label atom = a_.newLabel(), done = a_.newLabel();
    if (o.p->kind() == T_INTEGER) {
      // With an integer immediate, the variable's kind picks between integer and atom arithmetic
      // at run time. With an atom immediate this block is left out, and an integer variable fails
      // the guard in atomImmOp.
      a_.cmp(typeOf(d), T_INTEGER);
      a_.jne(atom);
      a_.mov(x86::eax, intOf(d));
      intOp(h, x86::eax, imm(o.p->integer()));
      a_.mov(intOf(d), x86::eax);
      a_.jmp(done);
    }
    a_.bind(atom);
    atomImmOp(pc, h, d, asDouble(o.p));
    a_.bind(done);
    return true;
  }
  Label atom = a_.newLabel(), done = a_.newLabel();
  guardSameKind(pc, d, o, atom);
  a_.mov(x86::ecx, intOf(d));
  intOp(h, x86::ecx, intOf(o));
  a_.mov(intOf(d), x86::ecx);
  a_.jmp(done);
  a_.bind(atom);
  atomVarOp(pc, h, d, o);
  a_.bind(done);
  return true;
}

bool Emitter::division(Instruction* pc, InstructionId h, const Arg& d, const Arg& o) {
  bool quotient = h == I_DIV;
  if (!o.var) {
    // A zero integer divisor is not emitted inline; it falls through to the return of false below.
    if (o.isInt() && o.p->integer() != 0) {
      Label atom = a_.newLabel(), done = a_.newLabel();
      a_.cmp(typeOf(d), T_INTEGER);
      // Only the quotient has an atom form here; a remainder on anything but an integer goes to
      // the generic form.
      a_.jne(quotient ? atom : slow(pc));
      reciprocal(d, o.p->integer(), quotient);
      if (quotient) {
        a_.jmp(done);
        a_.bind(atom);
        atomImmOp(pc, I_DIV, d, asDouble(o.p));
      }
      a_.bind(done);
      return true;
    }
    if (o.isAtom() && quotient) {
      atomImmOp(pc, I_DIV, d, o.p->atom());
      return true;
    }
    return false;
  }
  Label atom = a_.newLabel(), done = a_.newLabel();
  guardSameKind(pc, d, o, quotient ? atom : slow(pc));
  a_.mov(x86::ecx, intOf(o));
  divide(intOf(d), x86::ecx, slow(pc));
  // idiv leaves the quotient in eax and the remainder in edx, so one division serves both
  // instructions.
  a_.mov(intOf(d), quotient ? x86::eax : x86::edx);
  if (quotient) {
    a_.jmp(done);
    a_.bind(atom);
    atomVarOp(pc, I_DIV, d, o);
  }
  a_.bind(done);
  return true;
}

void Emitter::divide(const Operand& dividend, const x86::Gp& divisor, Label fail) {
  a_.test(divisor, divisor);
  // Zero and negative divisors both leave here. Besides division by zero, this keeps out
  // -2147483648 / -1, whose quotient does not fit 32 bits and makes idiv trap. The divisor must
  // not be in eax or edx, which the next steps overwrite.
  a_.jle(fail);
  a_.emit(x86::Inst::kIdMov, x86::eax, dividend);
  a_.cdq();
  a_.idiv(divisor);
}

void Emitter::reciprocal(const Arg& d, int32_t k, bool quotient) {
  a_.mov(x86::r9d, intOf(d));
  reciprocalCore(k, quotient);
  a_.mov(intOf(d), x86::edx);
}

// Negates in unsigned arithmetic, so that -2147483648 gives 2147483648 where signed negation would
// overflow.
uint32_t Emitter::magnitude(int32_t k) {
  return k < 0 ? 0u - static_cast<uint32_t>(k) : static_cast<uint32_t>(k);
}

// Takes the dividend in r9d and leaves the result in edx, overwriting rax and rcx. The quotient is
// the high half of recip times the dividend. For the remainder, the low half is the fraction left
// over, and multiplying it by the divisor's magnitude brings the remainder into the high half: 7
// by 3 leaves the fraction 1/3, which times 3 gives 1.
void Emitter::reciprocalCore(int32_t k, bool quotient) {
  uint32_t mag = magnitude(k);
  uint64_t recip = reciprocalOf(mag);
  // A dividend that is not negative is its own magnitude: only the
  // multiplications stand between it and the result. A negative one takes
  // the general sequence, out of line.
  Label negative = a_.newLabel(), done = a_.newLabel();
  a_.test(x86::r9d, x86::r9d);
  a_.js(negative);
  // The reciprocal of 1, scaled by 2 to the 64th, does not fit in 64 bits, so the quotient is the
  // dividend itself.
  if (quotient && mag == 1) {
    a_.mov(x86::edx, x86::r9d);
  } else {
    a_.mov(x86::rax, recip);
    // Writing ecx clears the upper half of rcx, which the 64-bit multiplication reads.
    a_.mov(x86::ecx, x86::r9d);
    if (quotient) {
      a_.mul(x86::rcx);
    } else {
      a_.imul(x86::rax, x86::rcx);
      a_.mov(x86::ecx, mag);
      a_.mul(x86::rcx);
    }
  }
  // The dividend is not negative here, so the divisor's sign alone decides the quotient's: 7 / -2
  // computes 3 and negates it to -3. A remainder takes the dividend's sign and needs no change.
  if (quotient && k < 0) a_.neg(x86::edx);
  a_.bind(done);
  // Runs later, when the cold code is emitted, so it captures by value; the locals of this call
  // are gone by then.
  deferred_.push_back([this, k, quotient, negative, done] {
    a_.bind(negative);
    reciprocalSigned(k, quotient);
    a_.jmp(done);
  });
}

void Emitter::reciprocalSigned(int32_t k, bool quotient) {
  uint32_t mag = magnitude(k);
  uint64_t recip = reciprocalOf(mag);
  a_.mov(x86::ecx, x86::r9d);
  a_.neg(x86::ecx);
  // The negation's sign flag is set when the dividend was positive, and the original is then taken
  // back. For -2147483648 both registers hold the same bits, which read as unsigned are
  // 2147483648.
  a_.cmovs(x86::ecx, x86::r9d);  // |a| as an unsigned 32-bit number
  if (quotient) {
    if (mag == 1) {
      a_.mov(x86::edx, x86::ecx);
    } else {
      a_.mov(x86::rax, recip);
      a_.mul(x86::rcx);  // rdx = high 64 bits of recip * |a|
    }
    // negate when the signs differ
    a_.mov(x86::eax, x86::edx);
    a_.neg(x86::eax);
    a_.test(x86::r9d, x86::r9d);
    // The flags are the dividend's sign. With a negative divisor a dividend that is not negative
    // needs the negation, with a positive divisor a negative one does: -7 / 2 gives 3, then -3,
    // while -7 / -2 stays 3.
    if (k < 0)
      a_.cmovns(x86::edx, x86::eax);
    else
      a_.cmovs(x86::edx, x86::eax);
  } else {
    a_.mov(x86::rax, recip);
    a_.imul(x86::rax, x86::rcx);  // low 64 bits of recip * |a|
    a_.mov(x86::ecx, mag);
    a_.mul(x86::rcx);  // rdx = high 64 bits of low * |k|
    a_.mov(x86::eax, x86::edx);
    a_.neg(x86::eax);
    a_.test(x86::r9d, x86::r9d);
    a_.cmovs(x86::edx, x86::eax);  // the sign of a
  }
}

const Emitter::Relation* Emitter::findRelation(InstructionId h) {
  for (const Relation& r : kRelations)
    if (r.h == h) return &r;
  return nullptr;
}

void Emitter::setAtomRelation(InstructionId h) {
  const Relation& r = relation(h);
  if (r.swapAtoms)
    a_.ucomisd(x86::xmm1, x86::xmm0);
  else
    a_.ucomisd(x86::xmm0, x86::xmm1);
  // An unordered ucomisd (a NaN operand) sets the zero, parity and carry flags together, so some
  // conditions would answer wrongly without the parity fix below. The set instructions leave the
  // flags alone but and_ and or_ do not, so parity is read before they run.
  a_.set(r.atom, x86::dl);
  if (r.nan == NanFix::andNotParity) {
    a_.setnp(x86::cl);
    a_.and_(x86::dl, x86::cl);
  } else if (r.nan == NanFix::orParity) {
    a_.setp(x86::cl);
    a_.or_(x86::dl, x86::cl);
  }
}

// Fails when no result variable is selected or when it holds a sequence. The address must stay in
// rsi until storeRelation, so the comparison between them keeps off that register.
void Emitter::resultInRsi(Label fail) {
  a_.mov(x86::rsi, state(kMachineRv, 8));
  a_.test(x86::rsi, x86::rsi);
  a_.jz(fail);
  a_.cmp(x86::dword_ptr(x86::rsi, kValueKind), T_SEQUENCE);
  a_.je(fail);
}

void Emitter::storeRelation() {
  // The set instructions write only dl; widening it makes the stored integer exactly 0 or 1.
  a_.movzx(x86::edx, x86::dl);
  a_.mov(x86::dword_ptr(x86::rsi, kValuePayload), x86::edx);
  a_.mov(x86::dword_ptr(x86::rsi, kValueKind), T_INTEGER);
}

void Emitter::loadAtom(const x86::Xmm& x, const Arg& v) {
  if (v.var)
    a_.movsd(x, atomOf(v));
  else
    loadAtomConst(x, asDouble(v.p));
}

bool Emitter::compare(Instruction* pc, InstructionId h, const Arg& a, const Arg& b) {
  if (!a.var && !b.var) return false;
  if ((!a.var && a.p->isSequence()) || (!b.var && b.p->isSequence())) return false;
  resultInRsi(slow(pc));
  Label atom = a_.newLabel(), store = a_.newLabel();
  // The kind both operands share: a variable's at run time, an
  // immediate's now.
  const Arg& v = a.var ? a : b;
  // At least one operand is a variable, and v is that one; its kind is loaded once and tested for
  // both.
  const Arg& other = a.var ? b : a;
  a_.mov(x86::eax, typeOf(v));
  if (other.var) {
    a_.cmp(x86::eax, typeOf(other));
    a_.jne(slow(pc));
  }
  // Against an atom immediate the integer comparison could never apply, so it is not emitted.
  bool intPossible = other.var || other.p->kind() == T_INTEGER;
  if (intPossible) {
    a_.cmp(x86::eax, T_INTEGER);
    a_.jne(atom);
    if (a.var) {
      a_.mov(x86::ecx, intOf(a));
      if (b.var)
        a_.cmp(x86::ecx, intOf(b));
      else
        a_.cmp(x86::ecx, b.p->integer());
    } else {
      // cmp takes an immediate only on its right, so a constant left operand goes into a register.
      // This keeps the order a, b, and the relation needs no mirroring.
      a_.mov(x86::ecx, a.p->integer());
      a_.cmp(x86::ecx, intOf(b));
    }
    setIntRelation(h);
    a_.jmp(store);
  }
  a_.bind(atom);
  a_.cmp(x86::eax, T_ATOM);
  a_.jne(slow(pc));
  // The kind in eax is finished with by now; loading a constant overwrites rax.
  loadAtom(x86::xmm0, a);
  loadAtom(x86::xmm1, b);
  setAtomRelation(h);
  a_.bind(store);
  storeRelation();
  return true;
}

bool Emitter::push(Instruction* pc, const Arg& v) {
  if (!v.var && v.p->isSequence()) return false;
  a_.mov(x86::rax, state(kMachineStackTop, 8));
  a_.cmp(x86::rax, state(kMachineStackEnd, 8));
  // A full stack goes to the generic form. The top is advanced in memory only after the value is
  // stored.
  a_.je(slow(pc));
  if (!v.var) {
    storeImmScalar(x86::ptr(x86::rax), v.p);
  } else {
    a_.mov(x86::ecx, typeOf(v));
    a_.cmp(x86::ecx, T_SEQUENCE);
    a_.je(slow(pc));
    copyScalar(x86::ptr(x86::rax), field(v, 0, 0));
  }
  a_.add(x86::rax, kValueBytes);
  a_.mov(state(kMachineStackTop, 8), x86::rax);
  return true;
}

bool Emitter::pop(Instruction* pc, const Arg& d) {
  a_.mov(x86::rax, state(kMachineStackTop, 8));
  a_.cmp(x86::rax, state(kMachineStack, 8));
  a_.je(slow(pc));  // empty: the generic form faults
  a_.mov(x86::ecx, x86::dword_ptr(x86::rax, kValueKind - kValueBytes));
  a_.cmp(x86::ecx, T_SEQUENCE);
  a_.je(slow(pc));
  guardNotSequence(pc, d);
  // The top points one past the last value, so the value popped lies kValueBytes below it.
  copyScalar(field(d, 0, 0), x86::ptr(x86::rax, -kValueBytes));
  a_.sub(x86::rax, kValueBytes);
  a_.mov(state(kMachineStackTop, 8), x86::rax);
  return true;
}

void Emitter::elementsOf(const Arg& seq) {
  if (seq.var) {
    a_.mov(x86::rax, storageOf(seq));
    a_.mov(x86::edx, field(seq, kValueLength, 4));
  } else {
    // The address of the immediate's elements is written into the code itself, so that storage
    // must stay in place as long as the code can run.
    a_.mov(x86::rax, reinterpret_cast<uint64_t>(seq.p->elements()));
    a_.mov(x86::edx, seq.p->length());
  }
}

// Takes the storage in rax, the length in edx and the 1-based index in ecx, and leaves the
// element's address in rax.
void Emitter::elementAt(Label fail) {
  a_.sub(x86::ecx, 1);
  a_.cmp(x86::ecx, x86::edx);
  // One unsigned comparison covers both ends: index 0 becomes 4294967295 after the subtraction and
  // fails, as negative indexes do.
  a_.jae(fail);
  a_.lea(x86::rcx, x86::ptr(x86::rcx, x86::rcx, 1));
  // rcx already holds three times the index, and the shift by 3 makes it 24 bytes an element:
  // index 3 lands 48 bytes into the storage.
  a_.lea(x86::rax, x86::ptr(x86::rax, x86::rcx, 3));
}

bool Emitter::element(Instruction* pc, const Arg& seq, const Arg& index) {
  if (!index.var && !index.isInt()) return false;
  if (!seq.var && !seq.p->isSequence()) return false;
  if (seq.var) guardKind(pc, seq, T_SEQUENCE);
  elementsOf(seq);
  if (index.var) {
    guardKind(pc, index, T_INTEGER);
    a_.mov(x86::ecx, intOf(index));
  } else {
    a_.mov(x86::ecx, index.p->integer());
  }
  elementAt(slow(pc));
  // An element that is itself a sequence can neither be copied out nor overwritten as a plain
  // scalar.
  a_.cmp(x86::dword_ptr(x86::rax, kValueKind), T_SEQUENCE);
  a_.je(slow(pc));
  return true;
}

bool Emitter::movsi(Instruction* pc, const Arg& d, const Arg& seq, const Arg& index) {
  if (!element(pc, seq, index)) return false;
  // When the destination is the indexed sequence itself, this guard fails too, so the storage rax
  // points into is still there for the copy.
  guardNotSequence(pc, d);
  a_.mov(x86::ecx, x86::dword_ptr(x86::rax, kValueKind));
  copyScalar(field(d, 0, 0), x86::ptr(x86::rax));
  return true;
}

bool Emitter::movdi(Instruction* pc, const Arg& d, const Arg& val, const Arg& index) {
  if (!val.var && val.p->isSequence()) return false;
  if (!index.var && !index.isInt()) return false;
  if (val.var) guardNotSequence(pc, val);
  element(pc, d, index);
  if (!val.var) {
    storeImmScalar(x86::ptr(x86::rax), val.p);
  } else {
    // The kind is loaded only now because finding the element used ecx for the index.
    a_.mov(x86::ecx, typeOf(val));
    copyScalar(x86::ptr(x86::rax), field(val, 0, 0));
  }
  return true;
}

bool Emitter::movlen(Instruction* pc, const Arg& d, const Arg& o) {
  guardNotSequence(pc, d);
  if (!o.var) {
    a_.mov(intOf(d), o.p->isSequence() ? o.p->length() : 0);
  } else {
    // Cleared before the comparison, since xor changes the flags that cmove reads. A scalar keeps
    // this 0 as its length.
    a_.xor_(x86::eax, x86::eax);
    a_.cmp(typeOf(o), T_SEQUENCE);
    a_.cmove(x86::eax, field(o, kValueLength, 4));
    a_.mov(intOf(d), x86::eax);
  }
  a_.mov(typeOf(d), T_INTEGER);
  return true;
}

}  // namespace tal::native
