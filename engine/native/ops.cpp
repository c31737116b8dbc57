// One emitter per instruction, over operand locations: a register holding
// the variable, the variable in memory, an immediate. Each takes its
// guards first (an exit before anything has changed), then computes. The
// kinds come from the region's registers, else from the kind analysis; an
// instruction whose kinds the inline code does not cover runs its handler
// in place (callOut), or leaves the region for its generic form.
#include <cstring>

#include "engine/native/gen.h"
#include "machine/instruct.h"
#include "machine/vars.h"
#include "values/relations.h"

namespace tal::native {

namespace {

InstructionId idOf(const Instruction& in) {
  return opcodes[in.opcode].instruction;
}

uint8_t kindOfImm(const TalObject* p) {
  return static_cast<uint8_t>(p->kind());
}

uint64_t payloadOf(const TalObject* p) {
  if (p->isInteger()) return static_cast<uint32_t>(p->integer());
  uint64_t bits;
  double d = p->atom();
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// The relation each comparison tests, as its outcome mask.
uint8_t relationMask(InstructionId id) {
  switch (id) {
    case I_CE:
      return CeRelation::outcomes;
    case I_CNE:
      return CneRelation::outcomes;
    case I_CL:
      return ClRelation::outcomes;
    case I_CG:
      return CgRelation::outcomes;
    case I_CLE:
      return CleRelation::outcomes;
    default:
      return CgeRelation::outcomes;
  }
}

// The same relation on two integers, which are never unordered.
Cond integerCond(uint8_t mask) {
  switch (mask & (kOutcomeLess | kOutcomeEqual | kOutcomeGreater)) {
    case kOutcomeEqual:
      return Cond::EQ;
    case kOutcomeLess:
      return Cond::LT;
    case kOutcomeLess | kOutcomeEqual:
      return Cond::LE;
    case kOutcomeGreater:
      return Cond::GT;
    case kOutcomeGreater | kOutcomeEqual:
      return Cond::GE;
    default:
      return Cond::NE;
  }
}

IntOp intOpOf(InstructionId id) {
  return id == I_ADD ? IntOp::ADD : id == I_SUB ? IntOp::SUB : IntOp::MUL;
}
AtomOp atomOpOf(InstructionId id) {
  return id == I_ADD ? AtomOp::ADD : id == I_SUB ? AtomOp::SUB : id == I_MUL ? AtomOp::MUL : AtomOp::DIV;
}

}  // namespace

Gen::Operand Gen::operand(int j) const {
  const Instruction& in = instructionAt(at_);
  Operand o;
  o.index = varOf(in.args[j]);
  o.var = o.index >= 0;
  o.imm = o.var ? nullptr : in.args[j];
  if (flow_)
    o.shape = pointAt(at_).operand[j];
  else
    o.shape = o.var || !o.imm ? Shape::any() : kinds::shapeOf(o.imm);
  return o;
}

Gen::Expect Gen::expectOf(const Operand& o) const {
  if (!o.var) return Expect{kindOfImm(o.imm), true};
  for (const Value& v : g_.values)
    if (v.var == o.index && v.kind) return Expect{v.kind, true};
  return expect(o.index, o.shape);
}

Gen::Value* Gen::loadOperand(const Operand& o) {
  Expect e = expectOf(o);
  if (e.kind == T_SEQUENCE) return nullptr;
  return load(o.index, e.kind, e.proven);
}

Reg Gen::atomOf(const Operand& o, Reg scratch) {
  if (!o.var) {
    m_.setImmD(scratch, asDouble(o.imm));
    return scratch;
  }
  Value* v = find(o.index);
  if (v->kind == T_ATOM) return v->reg;
  m_.convertID(scratch, v->reg);
  return scratch;
}

// Whether the analysis says the operand's variable owns no storage before
// the instruction: it cannot be a sequence there.
static bool provenScalar(const Gen::Operand& o) {
  return o.var && !o.shape.empty() && !o.shape.maySequence();
}

// ---- Dispatch ----------------------------------------------------------------------

// Whether the instruction at at_ runs inline for the kinds its operands
// are expected to have (else its handler runs in place, callOut): one
// decision, taken by the emitters and by a loop choosing whether its
// registers can be carried round.
bool Gen::runsInline() const {
  const Instruction& in = instructionAt(at_);
  InstructionId id = idOf(in);
  if (instructions[id].native == NativeForm::CALL) return false;
  auto kind = [&](int j) { return expectOf(operand(j)).kind; };
  auto seq = [&](int j) { return kind(j) == T_SEQUENCE; };
  auto same = [&](int a, int b) { return varOf(in.args[a]) >= 0 && varOf(in.args[a]) == varOf(in.args[b]); };
  auto integers = [&] { return kind(0) == T_INTEGER && kind(1) == T_INTEGER; };
  auto byZero = [&] {
    return varOf(in.args[1]) < 0 && in.args[1]->isInteger() && in.args[1]->integer() == 0;
  };
  switch (id) {
    case I_MOV:
      return same(0, 1) || !seq(1);
    case I_ADD:
    case I_SUB:
    case I_MUL:
      return !seq(0) && !seq(1);
    case I_DIV:  // integers by an immediate 0: the handler's fault
      return !seq(0) && !seq(1) && !(integers() && byZero());
    case I_REMAINDER:  // an atom remainder: the handler's own rule
      return integers() && !byZero();
    case I_SQRT:
      return !seq(0);
    case I_MOVSI: {
      // A sequence element is copied in place, into a sequence d not s.
      if (!seq(1) || kind(2) != T_INTEGER) return false;
      Operand s = operand(1);
      Shape element = s.var ? s.shape.elements() : kinds::shapeOf(s.imm).elements();
      return expect(varOf(in.args[0]), element).kind != T_SEQUENCE || (!same(0, 1) && seq(0));
    }
    case I_MOVDI:  // a sequence x copied in place over an element, x not d
      return seq(0) && kind(2) == T_INTEGER && (!seq(1) || !same(0, 1));
    case I_CE:
    case I_CNE:
    case I_CL:
    case I_CG:
    case I_CLE:
    case I_CGE:  // and the result register's variable known
      return !seq(0) && !seq(1) && (g_.rvVar >= 0 || (flow_ && pointAt(at_).rv >= 0));
    case I_PUSH:
      return !seq(0);
    case I_POP:  // a value pushed here comes back from its register
      return !g_.pushes.empty() ||
             expect(varOf(in.args[0]), flow_ ? pointAt(at_).result : Shape::any()).kind != T_SEQUENCE;
    default:
      return true;
  }
}

bool Gen::emit() {
  const Instruction& in = instructionAt(at_);
  InstructionId id = idOf(in);
  bool fused = g_.fusedAt == at_.i && g_.fusedRoutine == at_.routine;
  if (!fused) g_.fusedAt = -1;
  g_.temps.clear();
  if (!runsInline()) return callOut();
  switch (id) {
    case I_SETRV:
      return emitSetrv();
    case I_MOV:
      return emitMov();
    case I_ADD:
    case I_SUB:
    case I_MUL:
      return emitArith(id);
    case I_DIV:
      return emitDivision(true);
    case I_REMAINDER:
      return emitDivision(false);
    case I_SQRT:
      return emitSqrt();
    case I_MOVSI:
      return emitMovsi();
    case I_MOVDI:
      return emitMovdi();
    case I_MOVLEN:
      return emitMovlen();
    case I_CE:
    case I_CNE:
    case I_CL:
    case I_CG:
    case I_CLE:
    case I_CGE:
      return emitCompare(id);
    case I_CJMP:
      return emitCjmp();
    case I_JMP:
      return emitJmp();
    case I_CALL:
      return emitCall();
    case I_RET:
      return emitRet();
    case I_PUSH:
      return emitPush();
    case I_POP:
      return emitPop();
    default:
      return callOut();
  }
}

// The handler in place: the machine written to memory, the handler called
// with the instruction, nothing held after it. Inside an inlined routine
// the handler needs the routine's frame: the exit makes it.
bool Gen::callOut() {
  if (at_.call) {
    m_.jump(exitHere());
    return false;
  }
  const Instruction& in = instructionAt(at_);
  InstructionId id = idOf(in);
  writeBackAll();
  m_.callHandler(handlerEntry(id), reinterpret_cast<uint64_t>(&in));
  m_.testP(Masm::result());
  m_.jumpIf(Cond::EQ, exit_);
  if (instructions[id].flow == Flow::STOP) {
    m_.jump(exit_);
    return false;
  }
  forgetAll();
  return true;
}

// Control flow the inline code does not take: the generic form does it,
// and the generic forms go on to the next leader.
bool Gen::leaveToGeneric() {
  if (at_.call) {
    m_.jump(exitHere());
    return false;
  }
  writeBackAll();
  m_.jump(afterCountLabel(at_.routine, at_.i));
  return false;
}

// ---- Assignment and arithmetic -----------------------------------------------------

bool Gen::emitSetrv() {
  Operand d = operand(0);
  Reg a = Masm::scratchGp(0);
  m_.leaP(a, varSlot(d.index, 0));
  m_.storeP(state(kMachineRv), a);
  g_.rvVar = d.index;
  g_.rvChecked = true;
  return true;
}

bool Gen::emitMov() {
  Operand d = operand(0), x = operand(1);
  if (x.var && x.index == d.index) return true;  // a copy of itself changes nothing
  Expect ex = expectOf(x);
  if (!x.var) {
    prepareWrite(d.index, provenScalar(d));
    Value& vd = define(d.index, ex.kind);
    if (ex.kind == T_INTEGER)
      m_.setImmI(vd.reg, x.imm->integer());
    else
      m_.setImmD(vd.reg, x.imm->atom());
    return true;
  }
  load(x.index, ex.kind, ex.proven);
  prepareWrite(d.index, provenScalar(d));
  find(x.index)->used = g_.stamp;
  alias(d.index, find(x.index)->reg, ex.kind);
  return true;
}

// d op= x for integers and atoms in any mix: two integers give an integer
// (wrapping), an atom on either side an atom (the integer converted
// exactly, as the operation converts it).
bool Gen::emitArith(InstructionId id) {
  Operand d = operand(0), x = operand(1);
  Expect ed = expectOf(d), ex = expectOf(x);
  if (x.var) load(x.index, ex.kind, ex.proven);
  load(d.index, ed.kind, ed.proven);
  if (x.var) find(x.index)->used = g_.stamp;
  Reg rd = writable(d.index);
  if (ed.kind == T_INTEGER && ex.kind == T_INTEGER) {
    if (!x.var)
      m_.opImmI(intOpOf(id), rd, x.imm->integer());
    else
      m_.opI(intOpOf(id), rd, find(x.index)->reg);
    define(d.index, T_INTEGER);
    return true;
  }
  Reg rx = atomOf(x, Masm::scratchFp(1));
  if (ed.kind == T_ATOM) {
    m_.opD(atomOpOf(id), rd, rx);
    define(d.index, T_ATOM);
    return true;
  }
  Reg t = Masm::scratchFp(0);
  m_.convertID(t, rd);
  m_.opD(atomOpOf(id), t, rx);
  Value& vd = define(d.index, T_ATOM);
  m_.moveD(vd.reg, t);
  return true;
}

// Integer division and remainder: by an immediate other than 0 through its
// reciprocal, by a positive variable with the hardware's division (any
// other divisor, the general path, which reports 0 and wraps -1); atom
// division of any mix.
bool Gen::emitDivision(bool quotient) {
  Operand d = operand(0), x = operand(1);
  Expect ed = expectOf(d), ex = expectOf(x);
  bool integers = ed.kind == T_INTEGER && ex.kind == T_INTEGER;
  if (!integers) return emitArith(I_DIV);
  if (x.var) load(x.index, T_INTEGER, ex.proven);
  load(d.index, T_INTEGER, ed.proven);
  Reg rd = writable(d.index);
  if (!x.var) {
    m_.divConstI(rd, rd, x.imm->integer(), quotient);
  } else {
    find(x.index)->used = g_.stamp;
    m_.divI(rd, rd, find(x.index)->reg, quotient, exitHere());
  }
  define(d.index, T_INTEGER);
  return true;
}

// sqrtsd rounds as the C library's sqrt does, with the same NaNs.
bool Gen::emitSqrt() {
  Operand d = operand(0);
  Expect ed = expectOf(d);
  load(d.index, ed.kind, ed.proven);
  Reg rd = writable(d.index);
  if (ed.kind == T_ATOM) {
    m_.sqrtD(rd, rd);
    define(d.index, T_ATOM);
    return true;
  }
  Reg t = Masm::scratchFp(0);
  m_.convertID(t, rd);
  m_.sqrtD(t, t);
  Value& vd = define(d.index, T_ATOM);
  m_.moveD(vd.reg, t);
  return true;
}

// ---- Sequence elements -----------------------------------------------------------

// The address of element `index` (1-based) of the sequence operand, its
// range checked: a sequence held across a loop gives its storage and
// length from registers; one in memory is guarded to be a sequence
// (always: its storage is read); an immediate's are constants. The address
// is the storage's register (held, or scratchGp(1)) and a displacement for
// an immediate index, else scratchGp(0).
Mem Gen::elementOf(const Operand& seq, const Operand& index) {
  Reg a = Masm::scratchGp(0), base = Masm::scratchGp(1);
  Reg length;
  Mem lengthAt;
  int32_t constLength = -1;
  if (!seq.var) {
    m_.setImmP(base, reinterpret_cast<uint64_t>(seq.imm->elements()));
    constLength = seq.imm->length();
  } else if (Value* v = find(seq.index); v && v->elems.valid()) {
    base = v->elems;
    length = v->length;
    v->used = g_.stamp;
  } else {
    if (!knownSequence(seq.index)) {
      m_.cmpMemImmI(varSlot(seq.index, kValueKind), T_SEQUENCE);
      m_.jumpIf(Cond::NE, exitHere());
    }
    m_.loadP(base, varSlot(seq.index, kValuePayload));
    lengthAt = varSlot(seq.index, kValueLength);
  }
  constexpr int32_t kNearIndex = 1 << 16;  // its displacement fits
  if (!index.var && index.imm->integer() >= 1 && index.imm->integer() <= kNearIndex) {
    int32_t k = index.imm->integer();
    Value* held = length.valid() ? find(seq.index) : nullptr;
    if (constLength >= 0) {
      if (k > constLength) m_.jump(exitHere());
    } else if (!held || k > held->inRange) {
      if (held)
        m_.cmpImmI(length, k);
      else
        m_.cmpMemImmI(lengthAt, k);
      m_.jumpIf(Cond::LT, exitHere());
      if (held) held->inRange = k;  // the length does not change while it is held
    }
    return Mem{base, (k - 1) * kValueBytes};
  }
  if (!index.var) {
    m_.setImmI(a, index.imm->integer() - 1);
  } else {
    m_.addI(a, find(index.index)->reg, -1);
  }
  if (length.valid())
    m_.cmpI(a, length);
  else if (constLength >= 0)
    m_.cmpImmI(a, constLength);
  else
    m_.cmpRegMemI(a, lengthAt);
  m_.jumpIf(Cond::ABOVE_EQ, exitHere());  // unsigned: an index below 1 too
  m_.elementAddress(a, base, a);
  return Mem{a, 0};
}

// movsi d, s, k: a scalar element into d (a sequence element is copied by
// the operation).
bool Gen::emitMovsi() {
  Operand d = operand(0), s = operand(1), k = operand(2);
  Expect ek = expectOf(k);
  Shape element = s.var ? s.shape.elements() : kinds::shapeOf(s.imm).elements();
  Expect ee = expect(d.index, element);
  if (ee.kind == T_SEQUENCE) {
    // A sequence element into a sequence d (not s itself): copied in place.
    if (k.var) load(k.index, T_INTEGER, ek.proven);
    if (!knownSequence(d.index)) {
      m_.cmpMemImmI(varSlot(d.index, kValueKind), T_SEQUENCE);
      m_.jumpIf(Cond::NE, exitHere());
    }
    Mem at = elementOf(s, k);
    Reg e = temp();
    m_.leaP(e, at);
    m_.cmpMemImmI(Mem{e, kValueKind}, T_SEQUENCE);
    m_.jumpIf(Cond::NE, exitHere());
    copyFlat(varSlot(d.index, 0), Mem{e, 0}, d.shape, element);
    g_.temps.clear();
    Value& vd = track(d.index);
    vd.kind = T_SEQUENCE;
    vd.memKind = true;
    vd.noStorage = false;
    holdStorage(d.index);
    return true;
  }
  if (k.var) load(k.index, T_INTEGER, ek.proven);
  prepareWrite(d.index, provenScalar(d));
  if (k.var) find(k.index)->used = g_.stamp;
  Mem at = elementOf(s, k);
  if (!ee.proven) {
    m_.cmpMemImmI(at.at(kValueKind), ee.kind);
    m_.jumpIf(Cond::NE, exitHere());
  }
  Value& vd = define(d.index, ee.kind);
  if (ee.kind == T_INTEGER)
    m_.loadI(vd.reg, at.at(kValuePayload));
  else
    m_.loadD(vd.reg, at.at(kValuePayload));
  return true;
}

// movdi d, x, k: a scalar x over a scalar element of d (an element that is
// a sequence is released by the operation; a sequence x is copied by it).
bool Gen::emitMovdi() {
  Operand d = operand(0), x = operand(1), k = operand(2);
  Expect ex = expectOf(x), ek = expectOf(k);
  if (ex.kind == T_SEQUENCE) {
    // A sequence x (not d itself) over a sequence element: copied in place.
    if (k.var) load(k.index, T_INTEGER, ek.proven);
    if (x.var && !knownSequence(x.index)) {
      m_.cmpMemImmI(varSlot(x.index, kValueKind), T_SEQUENCE);
      m_.jumpIf(Cond::NE, exitHere());
    }
    Mem at = elementOf(d, k);
    Reg e = temp();
    m_.leaP(e, at);
    m_.cmpMemImmI(Mem{e, kValueKind}, T_SEQUENCE);
    m_.jumpIf(Cond::NE, exitHere());
    Mem src = varSlot(x.var ? x.index : 0, 0);
    if (!x.var) {
      Reg p = temp();
      m_.setImmP(p, reinterpret_cast<uint64_t>(x.imm));
      src = Mem{p, 0};
    }
    copyFlat(Mem{e, 0}, src, d.shape.elements(), x.var ? x.shape : kinds::shapeOf(x.imm));
    return true;
  }
  if (x.var) load(x.index, ex.kind, ex.proven);
  if (k.var) load(k.index, T_INTEGER, ek.proven);
  if (x.var) find(x.index)->used = g_.stamp;
  if (k.var) find(k.index)->used = g_.stamp;
  Mem at = elementOf(d, k);
  Shape old = d.shape.elements();
  if (old.empty() || old.maySequence()) {
    m_.cmpMemImmI(at.at(kValueKind), T_SEQUENCE);
    m_.jumpIf(Cond::EQ, exitHere());
  }
  if (!x.var) {
    if (ex.kind == T_INTEGER)
      m_.storeImmI(at.at(kValuePayload), x.imm->integer());
    else
      m_.storeImmP(at.at(kValuePayload), payloadOf(x.imm));
  } else if (ex.kind == T_INTEGER) {
    m_.storeI(at.at(kValuePayload), find(x.index)->reg);
  } else {
    m_.storeD(at.at(kValuePayload), find(x.index)->reg);
  }
  m_.storeImmI(at.at(kValueKind), ex.kind);
  return true;
}

// movlen d, s: a sequence's length; 0 for a scalar.
bool Gen::emitMovlen() {
  Operand d = operand(0), s = operand(1);
  Expect es = expectOf(s);
  Reg a = Masm::scratchGp(0);
  if (!s.var) {
    m_.setImmI(a, s.imm->isSequence() ? s.imm->length() : 0);
  } else if (Value* v = find(s.index); v && v->length.valid()) {
    m_.moveI(a, v->length);
  } else if (es.kind == T_SEQUENCE) {
    m_.cmpMemImmI(varSlot(s.index, kValueKind), T_SEQUENCE);
    m_.jumpIf(Cond::NE, exitHere());
    m_.loadI(a, varSlot(s.index, kValueLength));
  } else {
    if (!find(s.index) || !find(s.index)->kind) {
      m_.cmpMemImmI(varSlot(s.index, kValueKind), T_SEQUENCE);
      m_.jumpIf(Cond::EQ, exitHere());
    }
    m_.setImmI(a, 0);
  }
  prepareWrite(d.index, provenScalar(d));
  Value& vd = define(d.index, T_INTEGER);
  m_.moveI(vd.reg, a);
  return true;
}

// One pass over the elements, each copied (its kind and payload) once both
// it and the place it goes to are found scalars; then the length. An
// element that is a sequence on either side exits to the handler, which
// copies everything again: the elements copied before were scalars over
// scalars, so it finds nothing released and does the same. Where the
// analysis proves a side's elements scalars (its shape, a sequence's), that
// side is not looked at; a spare place of the destination is no element the
// analysis knows of, so then the copy reaches none (else the handler). As
// TalObject::reshape and copySequence leave it: the capacity and the spare
// places stay.
void Gen::copyFlat(Mem dst, Mem src, Shape dstShape, Shape srcShape) {
  bool dstScalars = !dstShape.empty() && !dstShape.elements().maySequence();
  bool srcScalars = !srcShape.empty() && !srcShape.elements().maySequence();
  // dst and src are addressed from registers other than the scratch ones.
  Reg ps = Masm::scratchGp(0), x = Masm::scratchGp(1), end = Masm::scratchGp(2), pd = temp();
  Label fail = exitHere(), copying = m_.newLabel(), done = m_.newLabel();
  m_.loadI(x, src.at(kValueLength));
  m_.cmpRegMemI(x, dst.at(dstScalars ? kValueLength : kValueCapacity));
  m_.jumpIf(Cond::GT, fail);
  m_.loadP(ps, src.at(kValuePayload));
  m_.loadP(pd, dst.at(kValuePayload));
  m_.elementAddress(end, ps, x);
  if (dstScalars && srcScalars) {
    // Scalars over scalars: each element's first 16 bytes (its payload, its
    // kind and the length field, which a scalar does not use) in one move,
    // two elements a step while two are left, then the last one.
    static_assert(kValuePayload == 0 && kValueKind == 8 && kValueLength == 12);
    Reg v = Masm::scratchFp(0);
    Label pair = m_.newLabel(), pairs = m_.newLabel();
    m_.jump(pairs);
    m_.bind(pair);
    m_.load16(v, Mem{ps, 0});
    m_.store16(Mem{pd, 0}, v);
    m_.load16(v, Mem{ps, kValueBytes});
    m_.store16(Mem{pd, kValueBytes}, v);
    m_.leaP(ps, Mem{ps, 2 * kValueBytes});
    m_.leaP(pd, Mem{pd, 2 * kValueBytes});
    m_.bind(pairs);
    m_.leaP(x, Mem{ps, kValueBytes});
    m_.cmpP(x, end);
    m_.jumpIf(Cond::BELOW, pair);
    m_.cmpP(ps, end);
    m_.jumpIf(Cond::ABOVE_EQ, done);
    m_.load16(v, Mem{ps, 0});
    m_.store16(Mem{pd, 0}, v);
    m_.bind(done);
    m_.loadI(x, src.at(kValueLength));
    m_.storeI(dst.at(kValueLength), x);
    return;
  }
  m_.cmpP(ps, end);
  m_.jumpIf(Cond::ABOVE_EQ, done);
  m_.bind(copying);
  m_.loadI(x, Mem{ps, kValueKind});
  if (!srcScalars) {
    m_.cmpImmI(x, T_SEQUENCE);
    m_.jumpIf(Cond::EQ, fail);
  }
  if (!dstScalars) {
    m_.cmpMemImmI(Mem{pd, kValueKind}, T_SEQUENCE);
    m_.jumpIf(Cond::EQ, fail);
  }
  m_.storeI(Mem{pd, kValueKind}, x);
  m_.loadP(x, Mem{ps, kValuePayload});
  m_.storeP(Mem{pd, kValuePayload}, x);
  m_.leaP(ps, Mem{ps, kValueBytes});
  m_.leaP(pd, Mem{pd, kValueBytes});
  m_.cmpP(ps, end);
  m_.jumpIf(Cond::BELOW, copying);
  m_.bind(done);
  m_.loadI(x, src.at(kValueLength));
  m_.storeI(dst.at(kValueLength), x);
}

// ---- Comparisons and branches ------------------------------------------------------

// A relation of two integers or two atoms (an integer meeting an atom as
// its exact double) into the result register, once the code knows which
// variable that is (else the handler, which also reports a missing one).
bool Gen::emitCompare(InstructionId id) {
  Operand a = operand(0), b = operand(1);
  Expect ea = expectOf(a), eb = expectOf(b);
  if (g_.rvVar < 0) {  // the analysis names it: selected on every path
    g_.rvVar = pointAt(at_).rv;
    g_.rvChecked = true;
  }
  if (a.var) load(a.index, ea.kind, ea.proven);
  if (b.var) load(b.index, eb.kind, eb.proven);
  // The variable may hold a sequence, which the relation releases (the
  // handler), unless the analysis says it does not.
  Shape before = flow_ && pointAt(at_).rv == g_.rvVar ? pointAt(at_).rvBefore : Shape();
  prepareWrite(g_.rvVar, !before.empty() && !before.maySequence());
  if (a.var) find(a.index)->used = g_.stamp;
  if (b.var) find(b.index)->used = g_.stamp;
  uint8_t mask = relationMask(id);
  // The result straight into the variable's register, unless the variable
  // is compared; set to 0 before the comparison (which sets the flags), to
  // 1 by them. The flags stay live for a branch on it just after.
  bool compared = (a.var && a.index == g_.rvVar) || (b.var && b.index == g_.rvVar);
  Reg result = compared ? Masm::scratchGp(2) : define(g_.rvVar, T_INTEGER).reg;
  Cond c;
  if (ea.kind == T_INTEGER && eb.kind == T_INTEGER) {
    Reg ra = a.var ? find(a.index)->reg : Masm::scratchGp(1);
    if (!a.var) m_.setImmI(ra, a.imm->integer());
    c = integerCond(mask);
    m_.setImmI(result, 0);
    if (!b.var)
      m_.cmpImmI(ra, b.imm->integer());
    else
      m_.cmpI(ra, find(b.index)->reg);
  } else {
    Reg ra = atomOf(a, Masm::scratchFp(0)), rb = atomOf(b, Masm::scratchFp(1));
    m_.setImmI(result, 0);
    if (!m_.compareD(mask, ra, rb, &c)) {
      m_.setD(mask, ra, rb, result);
      if (compared) m_.moveI(define(g_.rvVar, T_INTEGER).reg, result);
      return true;
    }
  }
  m_.setIf(c, result);
  if (compared) m_.moveI(define(g_.rvVar, T_INTEGER).reg, result);  // a move keeps the flags
  if (counting_) return true;  // the next instruction's count changes the flags
  g_.fusedAt = at_.i + 1;
  g_.fusedRoutine = at_.routine;
  g_.fusedCond = c;
  return true;
}

// cjmp L, c: on a comparison just made into c, its flags; an integer is
// true when not 0, an atom when it compares unequal to 0.0 (the relation
// CNE, so a NaN is true), a sequence never.
bool Gen::emitCjmp() {
  const Instruction& in = instructionAt(at_);
  if (!in.jump) return leaveToGeneric();  // a label in a variable, or a bad one
  auto t = static_cast<int32_t>(in.jump - mc_.routines[at_.routine].code);
  Operand c = operand(1);
  if (!g_.pushes.empty()) storePushes();  // stores only: the flags hold
  if (g_.fusedAt == at_.i && c.var && c.index == g_.rvVar) {
    branchTo(t, true, g_.fusedCond);
    return true;
  }
  if (!c.var) {
    if (jumpCondition(c.imm)) jumpTo(t);
    return true;
  }
  Expect ec = expectOf(c);
  if (ec.kind == T_SEQUENCE) {
    if (!ec.proven) {
      m_.cmpMemImmI(varSlot(c.index, kValueKind), T_SEQUENCE);
      m_.jumpIf(Cond::NE, exitHere());
    }
    return true;
  }
  load(c.index, ec.kind, ec.proven);
  Reg rc = find(c.index)->reg;
  if (ec.kind == T_INTEGER) {
    m_.testI(rc);
    branchTo(t, true, Cond::NE);
  } else {
    Reg zero = Masm::scratchFp(1);
    m_.setImmD(zero, 0.0);
    branchToD(t, TruthRelation::outcomes, rc, zero);
  }
  return true;
}

bool Gen::emitJmp() {
  const Instruction& in = instructionAt(at_);
  if (!in.jump) return leaveToGeneric();
  storePushes();
  jumpTo(static_cast<int32_t>(in.jump - mc_.routines[at_.routine].code));
  return false;
}

// ---- Calls, returns, the value stack -------------------------------------------------

bool Gen::emitCall() {
  const Instruction& in = instructionAt(at_);
  if (!in.jump) return leaveToGeneric();  // a routine in a variable, or a bad one
  int32_t callee = in.routine;
  if (inlinable_[static_cast<size_t>(callee)] && !at_.call && callee != at_.routine)
    return inlineCall(callee);
  writeBackAll();
  nativeCallTo(callee, &in, exitHere());
  forgetAll();
  // Back from the call, the machine is in memory: the code here is where
  // the return through the next instruction's address lands too.
  auto next = static_cast<size_t>(at_.i) + 1;
  if (!leader_[next]) {
    canonical_[next] = m_.newLabel();
    m_.bind(canonical_[next]);
  }
  return true;
}

// A leaf routine's instructions, in place of its call: the same variables,
// the same value stack (what the caller pushed, it pops from the registers),
// no frame. An exit inside makes the frame and rp the callee's, as the call
// would have; the depth the frame would take is checked here first.
bool Gen::inlineCall(int32_t callee) {
  if (!(g_.frameRoom && at_.i < g_.loopEnd)) {  // else checked before the loop's body
    Reg f = Masm::scratchGp(0);
    m_.loadP(f, state(kMachineCallTop));
    m_.cmpRegMemP(f, state(kMachineCallEnd));
    m_.jumpIf(Cond::EQ, exitHere());
  }
  Where saved = at_;
  const Routine& rt = mc_.routines[callee];
  for (int32_t j = 0; j + 1 < rt.count; ++j) {
    at_ = Where{callee, j, &instructionAt(saved), saved.routine};
    ++g_.stamp;
    countPoint();
    if (!emit()) {
      at_ = saved;
      return false;
    }
  }
  // The return is not made, but counted: none left stops the program
  // before it, inside the callee.
  at_ = Where{callee, rt.count - 1, &instructionAt(saved), saved.routine};
  countPoint();
  at_ = saved;
  return true;
}

bool Gen::emitRet() {
  writeBackAll();
  returnFromRoutine(exitHere());
  return false;
}

// push x: a scalar is kept in a register (the variable's, or the constant)
// until the stack needs it; a pop takes it back from there.
bool Gen::emitPush() {
  Operand x = operand(0);
  Expect ex = expectOf(x);
  if (g_.pushes.size() >= 4) storePushes();
  needRoom();
  --g_.room;
  if (!x.var) {
    g_.pushes.push_back(Pending{ex.kind, Reg{}, payloadOf(x.imm)});
    return true;
  }
  load(x.index, ex.kind, ex.proven);
  // The variable's own register: copied away only if the variable changes
  // before the value is popped or stored (writable()).
  g_.pushes.push_back(Pending{ex.kind, find(x.index)->reg, 0});
  return true;
}

bool Gen::emitPop() {
  Operand d = operand(0);
  if (!g_.pushes.empty()) {
    prepareWrite(d.index, provenScalar(d));
    Pending p = g_.pushes.back();
    g_.pushes.pop_back();
    ++g_.room;
    if (p.reg.valid()) {
      alias(d.index, p.reg, p.kind);
      return true;
    }
    Value& vd = define(d.index, p.kind);
    {
      if (p.kind == T_INTEGER)
        m_.setImmI(vd.reg, static_cast<int32_t>(static_cast<uint32_t>(p.bits)));
      else
        m_.setImmD(vd.reg, [&] {
          double v;
          std::memcpy(&v, &p.bits, sizeof v);
          return v;
        }());
    }
    return true;
  }
  Expect ed = expect(d.index, flow_ ? pointAt(at_).result : Shape::any());
  Reg t = top();
  m_.cmpRegMemP(t, state(kMachineStack));
  m_.jumpIf(Cond::EQ, exitHere());  // empty: the generic form faults
  if (!ed.proven) {
    m_.cmpMemImmI(Mem{t, kValueKind - kValueBytes}, ed.kind);
    m_.jumpIf(Cond::NE, exitHere());
  }
  prepareWrite(d.index, provenScalar(d));
  Value& vd = define(d.index, ed.kind);
  if (ed.kind == T_INTEGER)
    m_.loadI(vd.reg, Mem{t, kValuePayload - kValueBytes});
  else
    m_.loadD(vd.reg, Mem{t, kValuePayload - kValueBytes});
  m_.addImmP(t, -kValueBytes);
  g_.topDirty = true;
  ++g_.room;
  return true;
}

}  // namespace tal::native
