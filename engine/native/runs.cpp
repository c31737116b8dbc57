// Runs: stretches of instructions compiled with their scalar variables held
// in registers (loaded behind kind guards, written back at every exit), and loops.
#include <algorithm>

#include "engine/native/emitter.h"
#include "engine/native/guard.h"

namespace tal::native {

// Emits no code, it just drops what is known about the registers. A dirty slot dropped here loses
// its value, so callers first emit writeBackAll or a jump whose exit carries the stores.
void Emitter::forgetRegisters() {
  slots_.clear();
  topHeld_ = topDirty_ = rvHeld_ = false;
}

// The operand is passed by value, so shifting it to the payload leaves the caller's copy alone. An
// integer moves 4 bytes through a general register, an atom 8 through an xmm register.
void Emitter::loadReg(uint8_t kind, uint8_t reg, x86::Mem value) {
  value.addOffset(kValuePayload);
  value.setSize(kind == K_INT ? 4 : 8);
  if (kind == K_INT)
    a_.mov(x86::gpd(reg), value);
  else
    a_.movsd(x86::xmm(reg), value);
}

void Emitter::storeReg(x86::Mem value, uint8_t kind, uint8_t reg) {
  value.addOffset(kValuePayload);
  value.setSize(kind == K_INT ? 4 : 8);
  if (kind == K_INT)
    a_.mov(value, x86::gpd(reg));
  else
    a_.movsd(value, x86::xmm(reg));
}

// Writes the kind with the payload whatever the slot's flags say, for stack cells and sequence
// elements, whose old kind the slots do not track.
void Emitter::storeHeld(const x86::Mem& value, const Slot& s) {
  storeReg(value, s.kind, s.reg);
  x86::Mem t = value;
  t.addOffset(kValueKind);
  t.setSize(4);
  a_.mov(t, static_cast<int32_t>(s.kind));
}

// The kind is tested before the load, so a failed guard leaves r as it was.
void Emitter::guardedLoad(const Arg& v, uint8_t kind, uint8_t r, Label fail) {
  a_.cmp(typeOf(v), kind);
  a_.jne(fail);
  loadReg(kind, r, field(v, 0, 0));
}

void Emitter::store(const Store& st) {
  Arg v{nullptr, true, st.disp};
  storeReg(field(v, 0, 0), st.kind, st.reg);
  if (st.type) a_.mov(typeOf(v), static_cast<int32_t>(st.kind));
}

// The slot stays held afterwards. Memory then agrees with the register in payload and kind, so a
// second call emits nothing.
void Emitter::writeBack(Slot& s) {
  if (!s.dirty) return;
  store(storeOf(s));
  s.dirty = false;
  s.typeKnown = true;
}

void Emitter::writeBackAll() {
  for (Slot& s : slots_) writeBack(s);
  if (topHeld_ && topDirty_) {
    a_.mov(state(kMachineStackTop, 8), x86::rdi);
    topDirty_ = false;
  }
}

// While topHeld_ is set, rdi stands in for the stack top in the machine's state. Reloading it then
// would lose pushes and pops not yet written back, hence the early return.
void Emitter::holdTop() {
  if (topHeld_) return;
  a_.mov(x86::rdi, state(kMachineStackTop, 8));
  topHeld_ = true;
  topDirty_ = false;
}

// Emits nothing at the call: it takes a snapshot of the stores due now and returns a label that
// emitExits binds later. Ask for it before define marks a slot dirty, or the exit would store a
// register that does not hold the new value yet. With nothing to store, the target itself comes
// back.
Label Emitter::exitTo(Label to) {
  Exit x{a_.newLabel(), {}, to, topHeld_ && topDirty_};
  for (const Slot& s : slots_)
    if (s.dirty) x.stores.push_back(storeOf(s));
  if (x.stores.empty() && !x.top) return to;
  // The guards of one instruction (and of instructions that change no
  // register) leave by the same stores: one exit serves them all.
  for (size_t k = exits_.size(), seen = 0; k-- > 0 && seen < 4; ++seen) {
    const Exit& y = exits_[k];
    if (y.to == to && y.top == x.top && y.stores.size() == x.stores.size() &&
        std::equal(y.stores.begin(), y.stores.end(), x.stores.begin(), [](const Store& p, const Store& q) {
          return p.disp == q.disp && p.kind == q.kind && p.reg == q.reg && p.type == q.type;
        }))
      return y.at;
  }
  exits_.push_back(std::move(x));
  return exits_.back().at;
}

void Emitter::emitExits() {
  mark(-1);
  // Deferred code runs first, so that exits and stops it asks for are still emitted by the loops
  // below.
  for (auto& d : deferred_) d();
  deferred_.clear();
  for (const Exit& x : exits_) {
    a_.bind(x.at);
    for (const Store& st : x.stores) store(st);
    if (x.top) a_.mov(state(kMachineStackTop, 8), x86::rdi);
    a_.jmp(x.to);
  }
  exits_.clear();
  for (const StopStub& st : stops_) {
    a_.bind(st.at);
    if (st.fn == kBudgetStop) a_.xor_(x86::gpd(kCounter), x86::gpd(kCounter));  // none left, not -1
    a_.mov(x86::rdi, kMachine);
    a_.mov(x86::rsi, reinterpret_cast<uint64_t>(st.pc));
    a_.call(x86::qword_ptr(stopEntry(st.fn)));
    a_.jmp(exit_);
  }
  stops_.clear();
}

// Finds a free register of the kind, or evicts the least recently used slot of that kind and looks
// again. Slots stamped with the current step are spared, since its operands are in use: with
// stamps 5, 7 and 9 and stamp_ at 9, the slot stamped 5 goes. Eviction erases from slots_, so Slot
// pointers taken earlier must be looked up again.
uint8_t Emitter::allocReg(uint8_t kind) {
  for (;;) {
    if (kind == K_INT) {
      for (uint8_t r : kGprs) {
        bool taken = counting_ && r == kCounter;
        for (const Slot& s : slots_) taken |= s.kind == K_INT && s.reg == r;
        if (!taken) return r;
      }
    } else {
      // xmm0 and xmm1 stay out of the pool: atomInto and the conversions from integer use them as
      // scratch.
      for (uint8_t r = 2; r < 16; ++r) {
        bool taken = false;
        for (const Slot& s : slots_) taken |= s.kind == K_ATOM && s.reg == r;
        if (!taken) return r;
      }
    }
    size_t victim = SIZE_MAX;
    for (size_t k = 0; k < slots_.size(); ++k)
      if (slots_[k].kind == kind && slots_[k].used != stamp_ &&
          (victim == SIZE_MAX || slots_[k].used < slots_[victim].used))
        victim = k;
    if (victim == SIZE_MAX) return 0xFF;
    writeBack(slots_[victim]);
    slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(victim));
  }
}

// Returns the variable's slot, loading it behind a guard if it is not held. Without `exact`, a
// held slot comes back whatever its kind, so callers must look at s->kind. Null means the step
// cannot be compiled here. A new slot may move the others in memory, which makes older Slot
// pointers stale.
Emitter::Slot* Emitter::load(const Arg& v, int32_t i, uint8_t kind, bool exact) {
  if (Slot* s = findSlot(v)) {
    if (exact && s->kind != kind) return nullptr;
    s->used = stamp_;
    return s;
  }
  uint8_t r = allocReg(kind);
  if (r == 0xFF) return nullptr;
  guardedLoad(v, kind, r, sideExit(i));
  slots_.push_back(Slot{v.disp / kValueBytes, kind, r, false, true, stamp_});
  return &slots_.back();
}

// The result becomes define's typeKnown: true if memory is now proven to hold this kind, so a
// later store can leave the kind word alone. Call it before define, while the exit still describes
// the old state.
bool Emitter::guardWritable(const Arg& d, int32_t i, uint8_t kind) {
  if (findSlot(d)) return false;
  if (kind == hintOf(d)) {
    a_.cmp(typeOf(d), kind);
    a_.jne(sideExit(i));
    return true;
  }
  // Another scalar kind may be overwritten, with its kind word rewritten later, but a sequence
  // leaves the run.
  a_.cmp(typeOf(d), T_SEQUENCE);
  a_.je(sideExit(i));
  return false;
}

// Gives d a register of the kind and marks it dirty; the caller must then emit the code that fills
// it. A slot of the same kind keeps its register and old value, which lets arithmetic work in
// place.
Emitter::Slot* Emitter::define(const Arg& d, uint8_t kind, bool typeKnown) {
  Slot* s = findSlot(d);
  if (s && s->kind == kind) {
    s->dirty = true;
    s->used = stamp_;
    return s;
  }
  if (s) {
    typeKnown = false;  // the variable held another kind
    // The old value is dropped without a store, so a caller that still needs it must have copied
    // it out, as the conversions through xmm0 do.
    slots_.erase(slots_.begin() + (s - slots_.data()));
  }
  uint8_t r = allocReg(kind);
  if (r == 0xFF) return nullptr;  // cannot happen: define runs with at most two held operands
  slots_.push_back(Slot{d.disp / kValueBytes, kind, r, true, typeKnown, stamp_});
  return &slots_.back();
}

// s may be null just for a constant; an integer slot is converted to a double.
void Emitter::atomInto(const x86::Xmm& x, const Arg& v, Slot* s) {
  if (!v.var)
    loadAtomConst(x, asDouble(v.p));
  else if (s->kind == K_ATOM)
    a_.movapd(x, xmm(*s));
  else
    a_.cvtsi2sd(x, gp(*s));
}

// Compiles instructions s up to but not including e. The stamp moves on before each step, which
// makes the operands of earlier steps open to eviction.
void Emitter::emitRun(int32_t s, int32_t e) {
  forgetRegisters();
  bodyRv_ = bodyTop_ = false;
  held_.clear();
  body_ = Label();
  runStart_ = s;
  ++stamp_;
  if (loops(s, e)) preload(s, e);
  for (int32_t i = s; i < e; ++i) {
    ++stamp_;
    Instruction* pc = rt_->code + i;
    if (i > s) mark(i);
    count(pc);
    // A step that cannot be compiled ends the run: memory is brought up to date and control goes
    // to the copy of instruction i.
    if (!runStep(pc, i, e)) {
      writeBackAll();
      forgetRegisters();
      a_.jmp(copyAt(i));
      return;
    }
    // The jump took its pending stores along through branchTo, so the registers can be forgotten
    // without writing back.
    if (pc->opcode != kGuardOpcode && opcodes[pc->opcode].instruction == I_JMP) {
      forgetRegisters();
      return;  // nothing falls through a jump
    }
  }
  writeBackAll();
  forgetRegisters();
}

bool Emitter::loops(int32_t s, int32_t e) const {
  for (int32_t i = s; i < e; ++i) {
    const Instruction& in = rt_->code[i];
    InstructionId h = opcodes[in.opcode].instruction;
    if ((h == I_JMP || h == I_CJMP) && in.jump == rt_->code + s) return true;
  }
  return false;
}

// Loads the loop's variables ahead of its body and fixes the register state that each return to
// body_ must match. The first mention of a variable decides its kind, as later ones are skipped.
void Emitter::preload(int32_t s, int32_t e) {
  std::vector<std::pair<Arg, uint8_t>> reads;
  auto seen = [&](const Arg& a) {
    for (auto& r : reads)
      if (r.first.disp == a.disp) return true;
    return false;
  };
  auto read = [&](const Arg& a, uint8_t kind) {
    if (a.var && !isResultVar(a) && !seen(a)) reads.emplace_back(a, kind);
  };
  // A variable the loop writes before reading is held too, so that the
  // loop's back edge writes nothing back: loaded with the kind it is
  // expected to get (a variable that holds another kind when the loop
  // starts sends that pass through the plain forms).
  auto write = [&](const Arg& a) { read(a, hintOf(a)); };
  for (int32_t i = s; i < e; ++i) {
    Instruction* pc = rt_->code + i;
    InstructionId h = opcodes[pc->opcode].instruction;
    Arg o[3];
    for (int j = 0; j < opcodes[pc->opcode].nargs; ++j) operand(pc->args[j], &o[j]);
    switch (h) {
      case I_MOV:
        read(o[1], hintOf(o[1]));
        write(o[0]);
        break;
      case I_ADD:
      case I_SUB:
      case I_MUL:
      case I_DIV:
      case I_CE:
      case I_CNE:
      case I_CL:
      case I_CG:
      case I_CLE:
      case I_CGE:
        read(o[0], hintOf(o[0]));
        read(o[1], hintOf(o[1]));
        break;
      case I_REMAINDER:
        read(o[0], K_INT);
        read(o[1], K_INT);
        break;
      case I_CJMP:
        read(o[1], hintOf(o[1]));
        break;
      case I_MOVSI:
        read(o[2], K_INT);
        write(o[0]);
        break;
      case I_MOVDI:
        read(o[1], hintOf(o[1]));
        read(o[2], K_INT);
        break;
      case I_PUSH:
        read(o[0], hintOf(o[0]));
        break;
      case I_POP:
        write(o[0]);
        break;
      case I_SQRT:
        read(o[0], hintOf(o[0]));
        break;
      default:
        break;
    }
  }
  for (auto& [v, kind] : reads) {
    uint8_t r = allocReg(kind);
    // All slots here share one stamp, so nothing is evicted and a full register bank ends the
    // preloading. Variables left out are loaded on demand in the body.
    if (r == 0xFF) break;
    guardedLoad(v, kind, r, copyEntryAt(s));  // before the body, so before the count
    // Marked dirty though just loaded, because on later rounds the register may be newer than
    // memory. Exits inside the body must therefore store it.
    slots_.push_back(Slot{v.disp / kValueBytes, kind, r, true, true, stamp_});
    held_.push_back(Held{v.disp / kValueBytes, kind, r});
  }
  // The result register and the value stack's top, when the loop uses
  // them (and selects no other register), are held across it too.
  bool compares = false, stacks = false, selects = false;
  for (int32_t i = s; i < e; ++i) {
    InstructionId h = opcodes[rt_->code[i].opcode].instruction;
    compares |= isComparison(h);
    stacks |= h == I_PUSH || h == I_POP;
    selects |= h == I_SETRV;
  }
  // A setrv clears rvHeld_, so a loop containing one could not promise rsi at its back edge.
  bodyRv_ = compares && !selects;
  bodyTop_ = stacks;
  if (bodyRv_) {
    resultInRsi(copyEntryAt(s));
    rvHeld_ = true;
  }
  if (bodyTop_) {
    holdTop();
    topDirty_ = true;  // as it may be when the loop comes round
  }
  body_ = a_.newLabel();
  a_.bind(body_);
  checkInterrupt(rt_->code + s);  // each time round
}

bool Emitter::isHeld(const Slot& s) const {
  for (const Held& h : held_)
    if (h.var == s.var) return true;
  return false;
}

// A jump back to the run's start can enter body_ directly if the registers match what preload set
// up: same variable, kind and register for each held entry. If one was evicted and reloaded
// elsewhere, the jump writes everything back and goes to the ordinary label.
Label Emitter::branchTo(int32_t t) {
  if (body_.isValid() && t == runStart_) {
    bool fits = (!bodyRv_ || rvHeld_) && (!bodyTop_ || topHeld_);
    for (const Held& h : held_) {
      bool found = false;
      for (const Slot& s : slots_) found |= s.var == h.var && s.kind == h.kind && s.reg == h.reg;
      fits &= found;
    }
    if (fits) {
      Exit x{a_.newLabel(), {}, body_, !bodyTop_ && topHeld_ && topDirty_};
      // The body already treats held variables as dirty but takes their kind in memory as known,
      // so they need a store just when that kind is not. Other dirty slots are unknown to the body
      // and must be stored.
      for (const Slot& s : slots_)
        if (isHeld(s) ? !s.typeKnown : s.dirty) x.stores.push_back(storeOf(s));
      if (x.stores.empty() && !x.top) return body_;
      exits_.push_back(std::move(x));
      return exits_.back().at;
    }
  }
  return exitTo(labelAt(t));
}

// False tells emitRun to leave for the plain copy.
bool Emitter::runStep(Instruction* pc, int32_t i, int32_t e) {
  InstructionId h = opcodes[pc->opcode].instruction;
  int n = opcodes[pc->opcode].nargs;
  Arg o[3];
  for (int j = 0; j < n; ++j) operand(pc->args[j], &o[j]);
  if (isComparison(h)) return runCompare(pc, i, e, h, o[0], o[1]);
  switch (h) {
    case I_SETRV:
      select(o[0]);
      // The selection may have changed, so the next comparison has to fetch rsi again.
      rvHeld_ = false;
      return true;
    case I_MOV:
      return runMov(i, o[0], o[1]);
    case I_ADD:
    case I_SUB:
    case I_MUL:
    case I_DIV:
      return runArith(i, h, o[0], o[1]);
    case I_REMAINDER:
      return runRemainder(i, o[0], o[1]);
    case I_JMP:
      a_.jmp(branchTo(static_cast<int32_t>(pc->jump - rt_->code)));
      return true;
    case I_CJMP:
      return runCjmp(pc, o[1]);
    case I_MOVSI:
      return runMovsi(i, o[0], o[1], o[2]);
    case I_MOVDI:
      return runMovdi(i, o[0], o[1], o[2]);
    case I_PUSH:
      return runPush(i, o[0]);
    case I_POP:
      return runPop(i, o[0]);
    case I_SQRT:
      return runSqrt(i, o[0]);
    default:
      return false;
  }
}

bool Emitter::runMov(int32_t i, const Arg& d, const Arg& x) {
  if (x.var && x.disp == d.disp) return true;
  if (!x.var) {
    uint8_t k = static_cast<uint8_t>(x.p->kind());
    Slot* sd = define(d, k, guardWritable(d, i, k));
    if (k == K_INT)
      a_.mov(gp(*sd), x.p->integer());
    else
      loadAtomConst(xmm(*sd), x.p->atom());
    return true;
  }
  Slot* sx = load(x, i, hintOf(x));
  if (!sx) return false;
  // Copied out because define may move or erase slots and leave sx dangling.
  uint8_t k = sx->kind, rx = sx->reg;
  Slot* sd = define(d, k, guardWritable(d, i, k));
  if (k == K_INT)
    a_.mov(gp(*sd), x86::gpd(rx));
  else
    a_.movapd(xmm(*sd), x86::xmm(rx));
  return true;
}

// Works in d's register if the result keeps d's kind. An integer d with an atom x changes kind: 7
// + 0.5 converts 7 to 7.0 in xmm0, adds, and define then gives d an xmm register for 7.5.
bool Emitter::runArith(int32_t i, InstructionId h, const Arg& d, const Arg& x) {
  Slot* sd = load(d, i, hintOf(d));
  if (!sd) return false;
  Slot* sx = nullptr;
  if (x.var) {
    sx = x.disp == d.disp ? sd : load(x, i, hintOf(x));
    if (!sx) return false;
    // Loading x may have moved the slots. d itself cannot have been evicted, as it carries the
    // current stamp.
    sd = findSlot(d);
  }
  uint8_t kx = x.var ? sx->kind : static_cast<uint8_t>(x.p->kind());
  if (sd->kind == K_INT && kx == K_INT) {
    if (h == I_DIV) {
      if (x.var) {
        // Runs before define, so if it takes the exit, d still has its old value.
        divide(gp(*sd), gp(*sx), sideExit(i));
        sd = define(d, K_INT);
        a_.mov(gp(*sd), x86::eax);
      } else {
        // reciprocalCore takes the dividend in r9d and leaves its result in edx: the quotient
        // here, the remainder when runRemainder passes false.
        a_.mov(x86::r9d, gp(*sd));
        reciprocalCore(x.p->integer(), true);
        sd = define(d, K_INT);
        a_.mov(gp(*sd), x86::edx);
      }
      return true;
    }
    sd = define(d, K_INT);
    x86::Gp rd = gp(*sd);
    if (!x.var)
      intOp(h, rd, imm(x.p->integer()));
    else if (h == I_ADD)
      a_.add(rd, gp(*findSlot(x)));
    else if (h == I_SUB)
      a_.sub(rd, gp(*findSlot(x)));
    else
      a_.imul(rd, gp(*findSlot(x)));
    return true;
  }
  // An atom result: both sides as doubles, in d's register when it
  // holds an atom already.
  Slot* sxa = x.var ? findSlot(x) : nullptr;
  x86::Xmm rx = x86::xmm1;
  if (sxa && sxa->kind == K_ATOM)
    rx = xmm(*sxa);
  else
    atomInto(x86::xmm1, x, sxa);
  if (sd->kind == K_ATOM) {
    sd = define(d, K_ATOM);
    atomOp(h, xmm(*sd), rx);
    return true;
  }
  a_.cvtsi2sd(x86::xmm0, gp(*sd));
  atomOp(h, x86::xmm0, rx);
  sd = define(d, K_ATOM);
  a_.movapd(xmm(*sd), x86::xmm0);
  return true;
}

// sqrtsd rounds as the C library's sqrt does (correctly), with the same
// NaNs: the generic form's result, bit for bit.
bool Emitter::runSqrt(int32_t i, const Arg& d) {
  Slot* sd = load(d, i, hintOf(d));
  if (!sd) return false;
  if (sd->kind == K_ATOM) {
    sd = define(d, K_ATOM);
    a_.sqrtsd(xmm(*sd), xmm(*sd));
    return true;
  }
  // The square root is finished in xmm0 before define drops the integer slot: 9 becomes 9.0, then
  // 3.0, and d is an atom from here on.
  a_.cvtsi2sd(x86::xmm0, gp(*sd));
  a_.sqrtsd(x86::xmm0, x86::xmm0);
  sd = define(d, K_ATOM);
  a_.movapd(xmm(*sd), x86::xmm0);
  return true;
}

// Both operands must be integers; one held as an atom makes load return null, and the step goes to
// the plain copy.
bool Emitter::runRemainder(int32_t i, const Arg& d, const Arg& x) {
  Slot* sd = load(d, i, K_INT, true);
  if (!sd) return false;
  if (!x.var) {
    a_.mov(x86::r9d, gp(*sd));
    reciprocalCore(x.p->integer(), false);
  } else {
    Slot* sx = x.disp == d.disp ? sd : load(x, i, K_INT, true);
    if (!sx) return false;
    sd = findSlot(d);
    divide(gp(*sd), gp(*sx), sideExit(i));
  }
  sd = define(d, K_INT);
  a_.mov(gp(*sd), x86::edx);
  return true;
}

bool Emitter::runCompare(Instruction* pc, int32_t i, int32_t e, InstructionId h, const Arg& a, const Arg& b) {
  Slot* sa = a.var ? load(a, i, hintOf(a)) : nullptr;
  if (a.var && !sa) return false;
  Slot* sb = b.var ? (b.disp == a.disp && a.var ? sa : load(b, i, hintOf(b))) : nullptr;
  if (b.var && !sb) return false;
  if (a.var) sa = findSlot(a);
  if (!rvHeld_) {
    resultInRsi(sideExit(i));
    rvHeld_ = true;  // until a setrv: the run writes only integers there
  }
  uint8_t ka = a.var ? sa->kind : static_cast<uint8_t>(a.p->kind());
  uint8_t kb = b.var ? sb->kind : static_cast<uint8_t>(b.p->kind());
  if (ka == K_INT && kb == K_INT) {
    if (a.var && b.var)
      a_.cmp(gp(*sa), gp(*sb));
    else if (a.var)
      a_.cmp(gp(*sa), b.p->integer());
    else {
      // cmp takes no immediate as its first operand, so a constant on the left goes through ecx.
      // Swapping the sides would reverse the relation.
      a_.mov(x86::ecx, a.p->integer());
      a_.cmp(x86::ecx, gp(*sb));
    }
    setIntRelation(h);
  } else {
    atomInto(x86::xmm0, a, sa);
    atomInto(x86::xmm1, b, sb);
    setAtomRelation(h);
  }
  storeRelation();
  // A conditional jump right after that tests the register just written
  // branches on the result itself.
  Instruction* next = pc + 1;
  if (i + 1 < e && opcodes[next->opcode].instruction == I_CJMP) {
    Arg c;
    operand(next->args[1], &c);
    if (c.var && isResultVar(c)) {
      Label target = branchTo(static_cast<int32_t>(next->jump - rt_->code));
      Label other = a_.newLabel();
      fusedJump_ = a_.newLabel();
      a_.lea(x86::rcx, field(c, 0, 0));
      // Which variable receives the result is known only at run time, so its address in rsi is
      // compared with the one the jump tests. On a mismatch, control falls through to the jump's
      // own code.
      a_.cmp(x86::rsi, x86::rcx);
      a_.jne(other);
      count(next);  // the jump's own count, as its code below would take it
      a_.test(x86::edx, x86::edx);
      a_.jnz(target);
      a_.jmp(fusedJump_);
      a_.bind(other);
    }
  }
  return true;
}

// Tests the condition where it is, in a register or in memory, and loads nothing. The slots thus
// stay unchanged, which lets the shortcut from runCompare rejoin at fusedJump_ with the same
// register state.
bool Emitter::runCjmp(Instruction* pc, const Arg& c) {
  auto target = static_cast<int32_t>(pc->jump - rt_->code);
  if (!c.var) {
    // A constant condition is settled while compiling: an unconditional jump or no code.
    if (jumpCondition(c.p)) a_.jmp(branchTo(target));
  } else if (Slot* sc = findSlot(c)) {
    Label t = branchTo(target);
    if (sc->kind == K_INT) {
      a_.test(gp(*sc), gp(*sc));
      a_.jnz(t);
    } else {
      jumpIfAtomTrue(xmm(*sc), t);
    }
  } else {
    Label t = branchTo(target), done = a_.newLabel();
    jumpIfTrue(c, t, done);
    a_.bind(done);
  }
  // Bound after the jump's own test, so a false comparison skips it. The label is cleared so that
  // a later jump does not bind it again.
  if (fusedJump_.isValid()) {
    a_.bind(fusedJump_);
    fusedJump_ = Label();
  }
  return true;
}

// Leaves the element's address in rax. Callers must use it before emitting code that changes rax;
// the stores of an eviction do not.
bool Emitter::runElement(int32_t i, const Arg& seq, const Arg& k) {
  if (seq.var) {
    if (findSlot(seq)) return false;  // a scalar: the general path reports it
    a_.cmp(typeOf(seq), T_SEQUENCE);
    a_.jne(sideExit(i));
  }
  Slot* sk = k.var ? load(k, i, K_INT, true) : nullptr;
  if (k.var && !sk) return false;
  elementsOf(seq);
  if (k.var)
    a_.mov(x86::ecx, gp(*sk));
  else
    a_.mov(x86::ecx, k.p->integer());
  elementAt(sideExit(i));
  return true;
}

bool Emitter::runMovsi(int32_t i, const Arg& d, const Arg& seq, const Arg& k) {
  if (!runElement(i, seq, k)) return false;
  uint8_t kind = hintOf(d);
  // The element must have the kind expected of d. This is checked before define, so a mismatch
  // leaves d untouched.
  a_.cmp(x86::dword_ptr(x86::rax, kValueKind), kind);
  a_.jne(sideExit(i));
  Slot* sd = define(d, kind, guardWritable(d, i, kind));
  loadReg(kind, sd->reg, x86::ptr(x86::rax));
  return true;
}

bool Emitter::runPush(int32_t i, const Arg& x) {
  Slot* sx = x.var ? load(x, i, hintOf(x)) : nullptr;
  if (x.var && !sx) return false;
  holdTop();
  a_.cmp(x86::rdi, state(kMachineStackEnd, 8));
  // Requested before topDirty_ is set, so the exit does not count this push.
  a_.je(sideExit(i));  // full: the general path grows it
  if (!x.var) {
    storeImmScalar(x86::ptr(x86::rdi), x.p);
  } else {
    storeHeld(x86::ptr(x86::rdi), *sx);
  }
  a_.add(x86::rdi, kValueBytes);
  topDirty_ = true;
  return true;
}

bool Emitter::runPop(int32_t i, const Arg& d) {
  uint8_t kind = hintOf(d);
  holdTop();
  a_.cmp(x86::rdi, state(kMachineStack, 8));
  a_.je(sideExit(i));  // empty: the general path faults
  a_.cmp(x86::dword_ptr(x86::rdi, kValueKind - kValueBytes), kind);
  a_.jne(sideExit(i));
  Slot* sd = define(d, kind, guardWritable(d, i, kind));
  // The top value sits just below rdi. rdi moves down after the last guard, so an exit leaves the
  // value on the stack for the plain copy to pop.
  loadReg(kind, sd->reg, x86::ptr(x86::rdi, -kValueBytes));
  a_.sub(x86::rdi, kValueBytes);
  topDirty_ = true;
  return true;
}

// x is loaded before the element is located, so that its guard and load come before rax is in use.
bool Emitter::runMovdi(int32_t i, const Arg& d, const Arg& x, const Arg& k) {
  Slot* sx = x.var ? load(x, i, hintOf(x)) : nullptr;
  if (x.var && !sx) return false;
  if (!runElement(i, d, k)) return false;
  // An old element that is a sequence leaves the run; a scalar is overwritten in place.
  a_.cmp(x86::dword_ptr(x86::rax, kValueKind), T_SEQUENCE);
  a_.je(sideExit(i));
  if (!x.var) {
    storeImmScalar(x86::ptr(x86::rax), x.p);
    return true;
  }
  // Looked up again because loading the index may have moved the slots.
  storeHeld(x86::ptr(x86::rax), *findSlot(x));
  return true;
}

}  // namespace tal::native
