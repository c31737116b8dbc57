// A region's state: the variables registers hold, their kinds, guards and
// exits, loops, the value stack's top and the pushes not yet stored, the
// routines inlined into calls (gen.h).
#include <algorithm>
#include <array>

#include "engine/native/gen.h"
#include "machine/instruct.h"
#include "machine/vars.h"

namespace tal::native {

namespace {

InstructionId idOf(const Instruction& in) {
  return opcodes[in.opcode].instruction;
}

uint8_t kindOfShape(uint8_t only) {
  return only == kinds::kInteger ? T_INTEGER : only == kinds::kAtom ? T_ATOM : T_SEQUENCE;
}

}  // namespace

// ---- Kinds --------------------------------------------------------------------

// A kind the analysis proves is taken without a guard; where it leaves
// several open, the scalar kind among them when there is one, else the one
// the routine's instructions show most for the variable; the test switch
// replaces every choice.
Gen::Expect Gen::expect(int32_t var, Shape s) const {
  if (!s.empty() && s.only() != kinds::kAnyKind) return Expect{kindOfShape(s.only()), true};
  if (options_.speculate) return Expect{static_cast<uint8_t>(options_.speculate), false};
  uint8_t allowed = s.empty() ? kinds::kAnyKind : s.kinds();
  return Expect{var >= 0 ? seenMost(at_.routine, var, allowed) : static_cast<uint8_t>(T_INTEGER), false};
}

// Of the kinds allowed, the one the routine's instructions show most for
// the variable where the analysis knows it; integers on a tie.
uint8_t Gen::seenMost(int32_t routine, int32_t var, uint8_t allowed) const {
  int64_t key = static_cast<int64_t>(routine) << 32 | static_cast<uint32_t>(var);
  auto it = votes_.find(key);
  if (it == votes_.end()) {
    std::array<int32_t, 4> counts{};
    const Routine& rt = mc_.routines[routine];
    for (int32_t i = 0; flow_ && i < rt.count; ++i) {
      const Instruction& in = rt.code[i];
      const kinds::Point& p = flow_->at(routine, i);
      for (int j = 0; j < opcodes[in.opcode].nargs; ++j)
        if (varOf(in.args[j]) == var && p.operand[j].only() != kinds::kAnyKind && !p.operand[j].empty())
          ++counts[kindOfShape(p.operand[j].only())];
    }
    it = votes_.emplace(key, counts).first;
  }
  const std::array<int32_t, 4>& counts = it->second;
  uint8_t best = 0;
  for (uint8_t k : {uint8_t{T_INTEGER}, uint8_t{T_ATOM}, uint8_t{T_SEQUENCE}}) {
    uint8_t bit = k == T_INTEGER ? kinds::kInteger : k == T_ATOM ? kinds::kAtom : kinds::kSequence;
    if ((allowed & bit) && (!best || counts[k] > counts[best])) best = k;
  }
  return best ? best : static_cast<uint8_t>(T_INTEGER);
}

// ---- Values -------------------------------------------------------------------

Gen::Value* Gen::find(int32_t var) {
  if (var < 0) return nullptr;
  for (Value& v : g_.values)
    if (v.var == var) return &v;
  return nullptr;
}

Gen::Value& Gen::track(int32_t var) {
  if (Value* v = find(var)) return *v;
  Value v;
  v.var = var;
  g_.values.push_back(v);
  return g_.values.back();
}

bool Gen::taken(Reg r) const {
  if (r == g_.top) return true;
  for (Reg t : g_.temps)
    if (t == r) return true;
  for (const Pending& p : g_.pushes)
    if (p.reg == r) return true;
  for (const Value& v : g_.values)
    if (v.reg == r || v.elems == r || v.length == r) return true;
  return false;
}

// A sequence variable's storage and length into registers, when two are
// free (nothing is evicted for them): its elements are then found without
// reading the variable. The slot must hold a sequence here.
void Gen::holdStorage(int32_t var) {
  Reg free[2];
  int n = 0;
  for (Reg r : m_.allocatableGp())
    if (n < 2 && !taken(r)) free[n++] = r;
  if (n < 2) return;
  Value& v = track(var);
  v.kind = T_SEQUENCE;
  v.memKind = true;
  v.noStorage = false;
  v.elems = free[0];
  v.length = free[1];
  v.inRange = 0;
  v.used = g_.stamp;
  m_.loadP(v.elems, varSlot(var, kValuePayload));
  m_.loadI(v.length, varSlot(var, kValueLength));
}

bool Gen::knownSequence(int32_t var) {
  Value* v = find(var);
  return v && v->kind == T_SEQUENCE && v->memKind;
}

// How many instructions ahead the region reads the variable next (round
// the loop's back edge too), looking a few dozen ahead: kNotRead when it
// is written first, kNotSeen when neither is in sight.
int32_t Gen::nextUse(int32_t var) const {
  constexpr int32_t kAhead = 48;
  const Routine& rt = mc_.routines[at_.routine];
  bool inLoop = g_.loop && !at_.call;
  int32_t last = at_.call ? rt.count : inLoop ? g_.loopEnd : g_.end;
  int32_t i = at_.i;
  for (int32_t n = 1; n <= kAhead; ++n) {
    if (++i >= last) {
      if (!inLoop) break;
      i = g_.start;
    }
    const Instruction& in = rt.code[i];
    const InstructionInfo& info = instructions[idOf(in)];
    if (info.state == StateUse::SERVICE || info.native == NativeForm::CALL || info.flow == Flow::CALL ||
        info.flow == Flow::RET || info.flow == Flow::STOP)
      return n;  // the machine in memory there
    bool writes = writesVariable(info) && varOf(in.args[0]) == var;
    for (int j = 0; j < opcodes[in.opcode].nargs; ++j)
      if (varOf(in.args[j]) == var && (j > 0 || !writes || readsDestination(info))) return n;
    if (writes) return kNotRead;
  }
  return kNotSeen;
}

Reg Gen::allocate(bool fp) {
  std::span<const Reg> pool = fp ? Masm::allocatableFp() : m_.allocatableGp();
  for (;;) {
    for (Reg r : pool)
      if (!taken(r)) return r;
    // None free: the value used longest ago gives its register up (written
    // back); never one the current instruction uses. Only stores: the flags
    // of a comparison may be live.
    // The value needed again last goes (one written before it is read
    // first), then what the loop's body does not hold, then the least
    // recently used.
    Value* victim = nullptr;
    int32_t victimNext = 0;
    auto inBody = [&](const Value& v) {
      for (const Value& b : g_.bodyValues)
        if (b.var == v.var && b.reg == v.reg) return true;
      return false;
    };
    for (Value& v : g_.values) {
      if (!v.reg.valid() || v.reg.fp != fp || v.used == g_.stamp) continue;
      int32_t next = nextUse(v.var);
      if (!victim || next > victimNext ||
          (next == victimNext &&
           (inBody(*victim) > inBody(v) || (inBody(*victim) == inBody(v) && v.used < victim->used)))) {
        victim = &v;
        victimNext = next;
      }
    }
    if (victim) {
      spill(*victim);
      continue;
    }
    Value* held = nullptr;
    for (Value& v : g_.values)
      if (!fp && v.elems.valid() && v.used != g_.stamp) held = &v;
    if (held) {
      held->elems = held->length = Reg{};
      held->inRange = 0;
      continue;
    }
    if (!fp && g_.top.valid()) {
      writeBackTop();
      g_.top = Reg{};
      continue;
    }
    return Reg{};  // cannot happen: an instruction uses at most three registers of a class
  }
}

Reg Gen::temp() {
  Reg r = allocate(false);
  g_.temps.push_back(r);
  return r;
}

void Gen::spill(Value& v) {
  writeBack(v);
  v.reg = Reg{};  // a pending push may still refer to it: allocate() keeps it taken
}

void Gen::forget(Value& v) {
  v = Value();  // the slot stays, so that references to the others hold
}

Gen::Value* Gen::load(int32_t var, uint8_t kind, bool proven) {
  Value* v = find(var);
  if (v && v->kind && v->kind != kind) return nullptr;
  if (!v || !v->kind) {
    if (!proven) {
      m_.cmpMemImmI(varSlot(var, kValueKind), kind);
      m_.jumpIf(Cond::NE, exitHere());
    }
    v = &track(var);
    v->kind = kind;
    v->memKind = true;
    v->noStorage = kind != T_SEQUENCE;
  }
  v->used = g_.stamp;
  if (kind != T_SEQUENCE && !v->reg.valid()) {
    Reg r = allocate(kind == T_ATOM);
    v = find(var);
    v->reg = r;
    if (kind == T_INTEGER)
      m_.loadI(r, varSlot(var, kValuePayload));
    else
      m_.loadD(r, varSlot(var, kValuePayload));
  }
  return v;
}

void Gen::prepareWrite(int32_t var, bool proven) {
  Value* v = find(var);
  if (v && v->noStorage) return;
  if (!proven) {
    m_.cmpMemImmI(varSlot(var, kValueKind), T_SEQUENCE);
    m_.jumpIf(Cond::EQ, exitHere());
  }
  v = &track(var);
  if (v->kind == T_SEQUENCE) v->kind = 0;
  v->noStorage = true;
  v->used = g_.stamp;
}

// A pending push that refers to register r gets a register of its own, so
// that r may change.
void Gen::keepPushesFrom(Reg r) {
  for (Pending& p : g_.pushes) {
    if (!(p.reg == r)) continue;
    Reg own = allocate(r.fp);
    if (r.fp)
      m_.moveD(own, r);
    else
      m_.moveI(own, r);
    for (Pending& q : g_.pushes)
      if (q.reg == r) q.reg = own;
    return;
  }
}

// Whether another variable shares register r with var.
bool Gen::shared(Reg r, int32_t var) const {
  for (const Value& v : g_.values)
    if (v.var != var && v.var >= 0 && v.reg == r) return true;
  return false;
}

// Makes var's register its own before var changes, where that is cheap:
// each other value sharing it moves to the register the loop's body holds
// it in when that one is free, or gives it up (stored) when it is written
// before it is read again and the body does not hold it there; when the
// body holds var in it, the rest move to a register of their own. False
// when var has to move instead.
bool Gen::unshare(int32_t var) {
  Reg r = find(var)->reg;
  auto bodyReg = [&](int32_t x) {
    for (const Value& b : g_.bodyValues)
      if (b.var == x) return b.reg;
    return Reg{};
  };
  for (Value& o : g_.values) {
    if (o.var == var || o.var < 0 || !(o.reg == r) || o.used == g_.stamp) continue;
    Reg home = bodyReg(o.var);
    if (home.valid() && home.fp == r.fp && !(home == r) && !taken(home)) {
      if (r.fp)
        m_.moveD(home, r);
      else
        m_.moveI(home, r);
      o.reg = home;
    } else if (!(home == r) && nextUse(o.var) == kNotRead) {
      spill(o);
    }
  }
  if (!shared(r, var)) return true;
  if (!(bodyReg(var) == r)) return false;
  Reg own = allocate(r.fp);
  if (!shared(r, var)) return true;
  if (own.fp)
    m_.moveD(own, r);
  else
    m_.moveI(own, r);
  for (Value& o : g_.values)
    if (o.var != var && o.var >= 0 && o.reg == r) o.reg = own;
  return true;
}

Reg Gen::writable(int32_t var) {
  Value* v = find(var);
  v->used = g_.stamp;
  keepPushesFrom(v->reg);
  if (shared(v->reg, var) && !unshare(var)) {
    // The others keep the register; this one changes in a copy.
    Reg own = allocate(v->reg.fp);
    v = find(var);
    if (own.fp)
      m_.moveD(own, v->reg);
    else
      m_.moveI(own, v->reg);
    v->reg = own;
  }
  return find(var)->reg;
}

// d becomes a copy of the scalar in register r (another variable's, or a
// pushed value's): it shares the register until one of them changes.
void Gen::alias(int32_t d, Reg r, uint8_t kind) {
  Value& v = define(d, kind, r);
  (void)v;
}

Gen::Value& Gen::define(int32_t var, uint8_t kind, Reg share) {
  Value* v = &track(var);
  bool fp = kind == T_ATOM;
  if (share.valid()) {
    v->reg = share;
  } else {
    if (v->reg.valid() && v->reg.fp == fp) keepPushesFrom(v->reg);
    if (!v->reg.valid() || v->reg.fp != fp || (shared(v->reg, var) && !unshare(var))) {
      v->reg = Reg{};
      v->used = g_.stamp;
      Reg r = allocate(fp);
      v = find(var);
      v->reg = r;
    }
  }
  if (v->kind != kind) v->memKind = false;
  // Its kind in memory unknown here: the analysis may know it is this one
  // already (operand 0's shape before the instruction), so that writing it
  // back needs no kind.
  const Instruction& in = instructionAt(at_);
  bool rvWrite = writesResultRegister(instructions[idOf(in)]) && flow_ && pointAt(at_).rv == var;
  if (!v->kind && flow_ && (rvWrite || varOf(in.args[0]) == var)) {
    Shape before = rvWrite ? pointAt(at_).rvBefore : pointAt(at_).operand[0];
    v->memKind = !before.empty() && before.only() != kinds::kAnyKind &&
                 (before.only() == kinds::kInteger ? T_INTEGER
                  : before.only() == kinds::kAtom  ? T_ATOM
                                                   : 0) == kind;
  }
  v->kind = kind;
  v->dirty = true;
  v->noStorage = true;
  v->elems = v->length = Reg{};
  v->inRange = 0;
  v->used = g_.stamp;
  return *v;
}

// The stores that bring a value's slot up to date, leaving the state as it
// is (for a path that leaves while the code after goes on).
void Gen::emitStore(const Value& v) {
  if (!v.dirty) return;
  if (v.kind == T_INTEGER)
    m_.storeI(varSlot(v.var, kValuePayload), v.reg);
  else
    m_.storeD(varSlot(v.var, kValuePayload), v.reg);
  if (!v.memKind) m_.storeImmI(varSlot(v.var, kValueKind), v.kind);
}

void Gen::writeBack(Value& v) {
  emitStore(v);
  if (!v.dirty) return;
  v.dirty = false;
  v.memKind = true;
}

void Gen::writeBackAll() {
  for (Value& v : g_.values) writeBack(v);
  storePushes();
  writeBackTop();
}

void Gen::forgetAll() {
  g_.values.clear();
  g_.top = Reg{};
  g_.topDirty = false;
  g_.pushes.clear();
  g_.rvVar = -1;
  g_.rvChecked = false;
  g_.fusedAt = -1;
  g_.room = 0;
  g_.frameRoom = false;
}

// ---- The value stack ----------------------------------------------------------

Reg Gen::top() {
  if (!g_.top.valid()) {
    Reg r = allocate(false);
    m_.loadP(r, state(kMachineStackTop));
    g_.top = r;
    g_.topDirty = false;
  }
  return g_.top;
}

// Room for a push: when none is known, a check for a few at once (a full
// stack takes `fail`, the push's generic form, which grows it).
void Gen::needRoom() {
  if (g_.room > 0) return;
  Reg t = top();
  auto above = static_cast<int32_t>(g_.pushes.size()) + kRoomAtOnce;
  Reg end = Masm::scratchGp(1), past = Masm::scratchGp(2);
  m_.loadP(end, state(kMachineStackEnd));
  m_.leaP(past, Mem{t, above * kValueBytes});
  m_.cmpP(end, past);
  m_.jumpIf(Cond::BELOW, exitHere());
  g_.room = kRoomAtOnce;
}

// The pushes not yet stored, onto the stack, in the room their pushes
// checked.
void Gen::storePushes() {
  if (g_.pushes.empty()) return;
  Reg t = top();
  auto n = static_cast<int32_t>(g_.pushes.size());
  for (int32_t k = 0; k < n; ++k) {
    const Pending& p = g_.pushes[static_cast<size_t>(k)];
    Mem slot{t, k * kValueBytes};
    if (!p.reg.valid()) {
      if (p.kind == T_INTEGER)
        m_.storeImmI(slot.at(kValuePayload), static_cast<int32_t>(static_cast<uint32_t>(p.bits)));
      else
        m_.storeImmP(slot.at(kValuePayload), p.bits);
    } else if (p.kind == T_INTEGER) {
      m_.storeI(slot.at(kValuePayload), p.reg);
    } else {
      m_.storeD(slot.at(kValuePayload), p.reg);
    }
    m_.storeImmI(slot.at(kValueKind), p.kind);
  }
  m_.leaP(t, Mem{t, n * kValueBytes});  // lea: the flags of a comparison may be live
  g_.topDirty = true;
  g_.pushes.clear();
}

void Gen::writeBackTop() {
  if (g_.top.valid() && g_.topDirty) m_.storeP(state(kMachineStackTop), g_.top);
  g_.topDirty = false;
}

// ---- Exits ---------------------------------------------------------------------

ExitRecord Gen::recordHere(const Where& w) const {
  ExitRecord x;
  x.at = &instructionAt(w);
  for (const Value& v : g_.values)
    if (v.dirty) x.held.push_back(HeldValue{v.var, v.reg, v.kind, !v.memKind});
  for (const Pending& p : g_.pushes) x.pushes.push_back(PendingPush{p.kind, p.reg, p.bits});
  if (g_.topDirty) x.top = g_.top;
  if (w.call) {
    x.call = w.call;
    x.caller = w.caller;
    x.callee = w.routine;
  }
  return x;
}

Label Gen::exitHere() {
  return exitAt(at_);
}

Label Gen::exitAt(const Where& w, Label resume) {
  ExitRecord x = recordHere(w);
  std::vector<ExitRecord>& records = exits_.records;
  if (!resume.isValid())
    resume = preloading_ ? genericLabel(w.routine, w.i) : afterCountLabel(w.routine, w.i);
  // The guards of one instruction leave alike: one exit serves them.
  if (!exitStubs_.empty() && fixups_.back().resume.id() == resume.id()) {
    const ExitRecord& y = records[static_cast<size_t>(exitStubs_.back().number)];
    bool equal = y.at == x.at && y.call == x.call && y.top == x.top && y.held.size() == x.held.size() &&
                 y.pushes.size() == x.pushes.size();
    for (size_t k = 0; equal && k < x.held.size(); ++k) {
      const HeldValue &a = x.held[k], &b = y.held[k];
      equal = a.var == b.var && a.reg == b.reg && a.kind == b.kind && a.writeKind == b.writeKind;
    }
    for (size_t k = 0; equal && k < x.pushes.size(); ++k) {
      const PendingPush &a = x.pushes[k], &b = y.pushes[k];
      equal = a.kind == b.kind && a.reg == b.reg && a.bits == b.bits;
    }
    if (equal) return exitStubs_.back().stub;
  }
  records.push_back(std::move(x));
  size_t number = records.size() - 1;
  Fixup f{number, resume, Label()};
  if (w.call) {
    auto ci = static_cast<size_t>(w.call - mc_.routines[w.caller].code) + 1;
    f.continuation = genericLabel(w.caller, static_cast<int32_t>(ci));
  }
  fixups_.push_back(f);
  exitStubs_.push_back(ExitLabel{m_.newLabel(), static_cast<int32_t>(number)});
  return exitStubs_.back().stub;
}

void Gen::countPoint() {
  if (!counting_) return;
  Label none = m_.newLabel(), out = exitAt(at_, budgetStopLabel(at_.routine, at_.i));
  m_.countDown(none);
  m_.later([this, none, out] {
    m_.bind(none);
    m_.jump(out);
  });
}

void Gen::interruptPoint() {
  Label& stop = interruptStop_[static_cast<size_t>(at_.i)];
  if (!stop.isValid()) stop = m_.newLabel();
  m_.checkInterrupt(exitAt(at_, stop));
}

// ---- Regions ----------------------------------------------------------------------

// The end of the loop at s: past its last branch back to s (s when none).
int32_t Gen::loopEnd(int32_t s, int32_t e) const {
  int32_t end = s;
  for (int32_t i = s; i < e; ++i) {
    const Instruction& in = rt_->code[i];
    Flow f = instructions[idOf(in)].flow;
    if ((f == Flow::JUMP || f == Flow::BRANCH) && in.jump == rt_->code + s) end = i + 1;
  }
  return end;
}

// Whether instruction i is expected to call out of the code (its handler,
// a call not inlined): then a loop around it gets no registers carried
// round, since the call takes them all.
bool Gen::callsOut(int32_t i) {
  const Instruction& in = rt_->code[i];
  const InstructionInfo& info = instructions[idOf(in)];
  if (info.flow == Flow::CALL) return !in.jump || !inlinable_[static_cast<size_t>(in.routine)];
  if ((info.flow == Flow::JUMP || info.flow == Flow::BRANCH) && !in.jump) return true;
  Where saved = at_;
  at_ = Where{r_, i};
  bool out = !runsInline();
  at_ = saved;
  return out;
}

void Gen::region(int32_t s, int32_t e) {
  // Anew, keeping the containers' memory (a region per control instruction
  // in the lean form: allocating each would cost more than its code).
  g_.values.clear();
  g_.bodyValues.clear();
  g_.pushes.clear();
  g_.temps.clear();
  g_.top = g_.bodyTop = Reg{};
  g_.topDirty = g_.rvChecked = g_.loop = false;
  g_.room = g_.bodyRoom = 0;
  g_.frameRoom = false;
  g_.rvVar = g_.bodyRv = -1;
  g_.stamp = 0;
  g_.fusedAt = g_.fusedRoutine = -1;
  g_.body = Label();
  g_.start = s;
  g_.end = e;
  g_.loopEnd = s;
  mark(s);
  m_.bind(regionEntry_[static_cast<size_t>(s)]);
  at_ = Where{r_, s};
  int32_t end = lean_ ? s : loopEnd(s, e);
  bool carried = end > s;
  for (int32_t i = s; carried && i < end; ++i) {
    carried = !callsOut(i);
  }
  if (carried) {
    g_.loopEnd = end;
    preload(s, end);  // its body checks for an interrupt each time round
  } else if (comesRound_[static_cast<size_t>(s)]) {
    interruptPoint();
  }
  for (int32_t i = s; i < e; ++i) {
    at_ = Where{r_, i};
    ++g_.stamp;
    if (!regionStep(at_)) return;
  }
  // On to the next leader, everything in memory: its region follows, or
  // (the lean form, the end of the routine) its generic form.
  at_ = Where{r_, e};
  preloading_ = true;  // the next instruction has not been counted
  writeBackAll();
  preloading_ = false;
  if (e == rt_->count || !regionEntry_[static_cast<size_t>(e)].isValid()) m_.jump(genericLabel(r_, e));
}

bool Gen::regionStep(const Where& w) {
  at_ = w;
  mark(w.i);
  countPoint();
  return emit();
}

// The variables a loop uses, loaded before its body with the kinds they
// have at its head, so that they stay in registers while it repeats; the
// storage of a sequence it indexes and cannot reshape; the result register
// and the stack's top when it uses them.
void Gen::preload(int32_t s, int32_t e) {
  preloading_ = true;
  Label fail = exitHere();
  // The loop's instructions, those of the routines inlined into it
  // included: which variables it reads before writing (loaded into
  // registers), which it writes first (their kind in memory checked, so
  // that writing them needs no kind), which sequences it indexes, and
  // which it may reshape.
  std::vector<int32_t> scalars, sequences, written, reshaped;
  std::vector<uint8_t> writtenKind;
  bool usesRv = false, usesStack = false, reshapesAny = false, inlinesCalls = false;
  // The value stack over one round: pushes, and the depth above the top at
  // the head (the lowest 0 when the pops take only what the round pushed).
  int32_t pushes = 0, depth = 0, peak = 0;
  bool stackPlain = true;
  auto visit = [&](int32_t routine, int32_t i) {
    const Instruction& in = mc_.routines[routine].code[i];
    InstructionId id = idOf(in);
    const InstructionInfo& info = instructions[id];
    int32_t d = writesVariable(info) || info.state == StateUse::SELECT ? varOf(in.args[0]) : -1;
    for (int j = 0; j < opcodes[in.opcode].nargs; ++j) {
      int32_t v = varOf(in.args[j]);
      if (v < 0 || (j == 0 && v == d && !readsDestination(info))) continue;
      bool seq = j == sequenceOperand(info);
      if (std::find(written.begin(), written.end(), v) == written.end())
        (seq ? sequences : scalars).push_back(v);
    }
    if (d >= 0 && std::find(scalars.begin(), scalars.end(), d) == scalars.end() &&
        std::find(written.begin(), written.end(), d) == written.end() && info.state != StateUse::SELECT) {
      written.push_back(d);
      writtenKind.push_back(expect(d, flow_->at(routine, i).result).kind);
    }
    usesRv |= info.state == StateUse::RV;
    usesStack |= info.state == StateUse::PUSH || info.state == StateUse::POP;
    if (info.state == StateUse::PUSH) {
      ++pushes;
      peak = std::max(peak, ++depth);
    }
    if (info.state == StateUse::POP) --depth;
    stackPlain &= info.state != StateUse::SERVICE && info.state != StateUse::DEPTH;
    if (mayReshape(info) && d >= 0) reshaped.push_back(d);
    // The result register's variable may be released by a comparison
    // (when it holds a sequence); any variable by the clock service.
    if (info.state == StateUse::RV) {
      int32_t rvNow = flow_->at(routine, i).rv;
      if (rvNow >= 0) {
        reshaped.push_back(rvNow);
        if (std::find(scalars.begin(), scalars.end(), rvNow) == scalars.end() &&
            std::find(written.begin(), written.end(), rvNow) == written.end()) {
          written.push_back(rvNow);
          writtenKind.push_back(expect(rvNow, flow_->at(routine, i).result).kind);
        }
      } else {
        reshapesAny = true;
      }
    }
    reshapesAny |= info.state == StateUse::SERVICE;
  };
  for (int32_t i = s; i < e; ++i) {
    const Instruction& in = rt_->code[i];
    if (instructions[idOf(in)].flow == Flow::CALL && in.jump && inlinable_[static_cast<size_t>(in.routine)]) {
      for (int32_t j = 0; j + 1 < mc_.routines[in.routine].count; ++j) visit(in.routine, j);
      inlinesCalls = true;
      continue;
    }
    reshapesAny |= instructions[idOf(in)].flow == Flow::CALL;
    visit(r_, i);
  }
  auto firstUse = [](std::vector<int32_t>& v) {
    std::vector<int32_t> out;
    for (int32_t x : v)
      if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
    v = out;
  };
  firstUse(scalars);
  firstUse(sequences);
  // The result register: the variable the analysis names, selected on
  // every path.
  int32_t rvAt = flow_->at(r_, s).rv;
  if (usesRv && rvAt >= 0) {
    g_.rvVar = rvAt;
    g_.rvChecked = true;
  }
  size_t gpLeft = m_.allocatableGp().size() - 2, fpLeft = Masm::allocatableFp().size() - 2;
  if (usesStack && gpLeft) {
    top();
    --gpLeft;
    // Room for every push of a round, checked once here, when a round
    // takes back what it pushes and pushes no more than one check covers:
    // then no push in the body needs a check (and the back edge keeps the
    // room its body starts with). A full stack leaves here, for the
    // generic forms, whose push grows it where the program's does.
    if (pushes > 0 && stackPlain && depth <= 0 && peak <= kRoomAtOnce) needRoom();
  }
  if (inlinesCalls) {
    Reg f = Masm::scratchGp(0);
    m_.loadP(f, state(kMachineCallTop));
    m_.cmpRegMemP(f, state(kMachineCallEnd));
    m_.jumpIf(Cond::EQ, fail);
    g_.frameRoom = true;
  }
  for (int32_t v : sequences) {
    if (reshapesAny || std::find(reshaped.begin(), reshaped.end(), v) != reshaped.end() || gpLeft < 2)
      continue;
    if (std::find(scalars.begin(), scalars.end(), v) != scalars.end()) continue;
    m_.cmpMemImmI(varSlot(v, kValueKind), T_SEQUENCE);
    m_.jumpIf(Cond::NE, fail);
    Value& val = track(v);
    val.kind = T_SEQUENCE;
    val.memKind = true;
    val.used = g_.stamp;
    Reg elems = allocate(false);
    find(v)->elems = elems;
    Reg length = allocate(false);
    find(v)->length = length;
    m_.loadP(elems, varSlot(v, kValuePayload));
    m_.loadI(length, varSlot(v, kValueLength));
    gpLeft -= 2;
  }
  for (int32_t v : scalars) {
    Expect k = expect(v, flow_->shapeAt(r_, s, v));
    if (k.kind == T_SEQUENCE) continue;
    size_t& left = k.kind == T_ATOM ? fpLeft : gpLeft;
    if (!left) continue;
    --left;
    load(v, k.kind, k.proven);
  }
  for (size_t k = 0; k < written.size(); ++k) {
    int32_t v = written[k];
    if (writtenKind[k] == T_SEQUENCE || find(v)) continue;
    m_.cmpMemImmI(varSlot(v, kValueKind), writtenKind[k]);
    m_.jumpIf(Cond::NE, fail);
    Value& val = track(v);
    val.kind = writtenKind[k];
    val.memKind = val.noStorage = true;
    // In a register too while there are some: then the loop's back edge
    // keeps it there, where it would store it.
    size_t& left = writtenKind[k] == T_ATOM ? fpLeft : gpLeft;
    if (left) {
      --left;
      load(v, writtenKind[k], true);
    }
  }
  preloading_ = false;
  g_.loop = true;
  g_.body = m_.newLabel();
  m_.bind(g_.body);
  g_.bodyValues = g_.values;
  for (Value& v : g_.bodyValues) {
    if (v.reg.valid()) v.dirty = true;  // after a round, the registers may be newer
    v.inRange = 0;
  }
  g_.values = g_.bodyValues;
  g_.bodyTop = g_.top;
  g_.bodyRv = g_.rvVar;
  g_.bodyRoom = g_.room;
  if (g_.top.valid()) g_.topDirty = true;
  interruptPoint();  // each time round, with the registers as the back edge brings them
}

// Whether the back edge can bring the registers to the state the loop's
// body starts from: every value the body holds of the same kind now (in
// some register, or in memory), the same result register, room enough.
bool Gen::fitsBody() const {
  if (!g_.loop || g_.rvVar != g_.bodyRv || g_.room < g_.bodyRoom) return false;
  for (const Value& b : g_.bodyValues) {
    const Value* v = nullptr;
    for (const Value& x : g_.values)
      if (x.var == b.var) v = &x;
    if (!v || v->kind != b.kind) return false;
    if (!b.reg.valid() && !b.elems.valid() && !v->memKind && !v->dirty) return false;
  }
  return true;
}

// The back edge into the body: what the body does not hold written back,
// what it holds moved into the body's registers (a parallel move: a cycle
// goes through a scratch register) or loaded back, the stack's top too;
// moves, loads and stores only, so the flags of a comparison stay. The
// state the code after the branch goes on with is left as it was.
void Gen::toBody() {
  // The pushes were stored before the branch (emitCjmp, emitJmp).
  auto bodyOf = [&](int32_t var) -> const Value* {
    for (const Value& b : g_.bodyValues)
      if (b.var == var) return &b;
    return nullptr;
  };
  for (const Value& v : g_.values) {
    const Value* b = bodyOf(v.var);
    if (v.var >= 0 && (!b || !(b->reg == v.reg))) emitStore(v);
  }
  if (g_.top.valid() && g_.topDirty && !(g_.top == g_.bodyTop)) m_.storeP(state(kMachineStackTop), g_.top);
  struct Move {
    Reg from, to;
  };
  std::vector<Move> moves;
  std::vector<const Value*> loads;
  bool loadTop = false;
  for (const Value& b : g_.bodyValues) {
    const Value* v = nullptr;
    for (const Value& x : g_.values)
      if (x.var == b.var) v = &x;
    if (b.reg.valid()) {
      if (v->reg.valid() && !(v->reg == b.reg))
        moves.push_back({v->reg, b.reg});
      else if (!v->reg.valid())
        loads.push_back(&b);
    }
    if (b.elems.valid() && !(v->elems == b.elems)) loads.push_back(&b);
  }
  if (g_.bodyTop.valid() && !(g_.top == g_.bodyTop)) {
    if (g_.top.valid())
      moves.push_back({g_.top, g_.bodyTop});
    else
      loadTop = true;
  }
  auto move = [&](Reg to, Reg from) {
    if (to.fp)
      m_.moveD(to, from);
    else
      m_.moveP(to, from);
  };
  while (!moves.empty()) {
    bool progress = false;
    for (size_t k = 0; k < moves.size(); ++k) {
      bool needed = false;
      for (size_t q = 0; q < moves.size(); ++q) needed |= q != k && moves[q].from == moves[k].to;
      if (needed) continue;
      move(moves[k].to, moves[k].from);
      moves.erase(moves.begin() + static_cast<ptrdiff_t>(k));
      progress = true;
      break;
    }
    if (progress) continue;
    // A cycle: one source into a scratch register first.
    Reg scratch = moves[0].from.fp ? Masm::scratchFp(0) : Masm::scratchGp(1);
    move(scratch, moves[0].from);
    for (Move& mv : moves)
      if (mv.from == moves[0].from) mv.from = scratch;
  }
  if (loadTop) m_.loadP(g_.bodyTop, state(kMachineStackTop));
  for (const Value* b : loads) {
    if (b->elems.valid()) {
      m_.loadP(b->elems, varSlot(b->var, kValuePayload));
      m_.loadI(b->length, varSlot(b->var, kValueLength));
    } else if (b->kind == T_INTEGER) {
      m_.loadI(b->reg, varSlot(b->var, kValuePayload));
    } else {
      m_.loadD(b->reg, varSlot(b->var, kValuePayload));
    }
  }
  m_.jump(g_.body);
}

// Control leaves the region for leader `target`: into the loop's body when
// the registers fit it, else to the target's entry with everything in
// memory. Conditional: on `c`, the flags set by the instruction.
void Gen::branchTo(int32_t target, bool conditional, Cond c) {
  auto invert = [](Cond x) {
    switch (x) {
      case Cond::EQ:
        return Cond::NE;
      case Cond::NE:
        return Cond::EQ;
      case Cond::LT:
        return Cond::GE;
      case Cond::LE:
        return Cond::GT;
      case Cond::GT:
        return Cond::LE;
      case Cond::GE:
        return Cond::LT;
      case Cond::BELOW:
        return Cond::ABOVE_EQ;
      case Cond::BELOW_EQ:
        return Cond::ABOVE;
      case Cond::ABOVE:
        return Cond::BELOW_EQ;
      case Cond::ABOVE_EQ:
        return Cond::BELOW;
    }
    return Cond::EQ;
  };
  if (conditional && bareEdge(target)) {
    m_.jumpIf(c, edgeLabel(target));
    return;
  }
  Label skip = m_.newLabel();
  if (conditional) m_.jumpIf(invert(c), skip);
  jumpTo(target);
  m_.bind(skip);
}

// Whether the taken path to the target needs no code but the jump: nothing
// to store, and into the loop's body, nothing to move or load.
bool Gen::bareEdge(int32_t target) const {
  auto of = [](const std::deque<Value>& in, int32_t var) -> const Value* {
    for (const Value& x : in)
      if (x.var == var) return &x;
    return nullptr;
  };
  if (g_.top.valid() && g_.topDirty && !(g_.loop && target == g_.start && g_.top == g_.bodyTop)) return false;
  if (!(g_.loop && target == g_.start && fitsBody())) {
    for (const Value& v : g_.values)
      if (v.var >= 0 && v.dirty) return false;
    return true;
  }
  for (const Value& v : g_.values) {
    const Value* b = of(g_.bodyValues, v.var);
    if (v.var >= 0 && v.dirty && (!b || !(b->reg == v.reg))) return false;
  }
  for (const Value& b : g_.bodyValues) {
    const Value* v = of(g_.values, b.var);
    if ((b.reg.valid() && !(v->reg == b.reg)) || (b.elems.valid() && !(v->elems == b.elems))) return false;
  }
  return !g_.bodyTop.valid() || g_.top == g_.bodyTop;
}

Label Gen::edgeLabel(int32_t target) {
  if (g_.loop && target == g_.start && fitsBody()) return g_.body;
  Label entry = regionEntry_[static_cast<size_t>(target)];
  return entry.isValid() ? entry : genericLabel(r_, target);
}

void Gen::branchToD(int32_t target, uint8_t mask, Reg a, Reg b) {
  if (bareEdge(target)) {
    m_.branchD(mask, a, b, edgeLabel(target));
    return;
  }
  Label skip = m_.newLabel();
  m_.branchD(static_cast<uint8_t>(~mask & 0xF), a, b, skip);
  jumpTo(target);
  m_.bind(skip);
}

// The taken path of a branch: it leaves the state the fall-through sees as
// it was.
void Gen::jumpTo(int32_t target) {
  if (g_.loop && target == g_.start && fitsBody()) return toBody();
  for (const Value& v : g_.values) emitStore(v);
  if (g_.top.valid() && g_.topDirty) m_.storeP(state(kMachineStackTop), g_.top);
  Label entry = regionEntry_[static_cast<size_t>(target)];  // in the lean form, a target may have none
  m_.jump(entry.isValid() ? entry : genericLabel(r_, target));
}

}  // namespace tal::native
