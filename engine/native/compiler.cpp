#include "engine/native/compiler.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/interp.h"
#include "engine/native/guard.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "machine/instruct.h"
#include "machine/vars.h"
#include "values/divisor.h"

namespace tal::native {

using namespace asmjit;

namespace {

constexpr int kType = offsetof(TalObject, type);
constexpr int kSize = offsetof(TalObject, size);
constexpr int kValueBytes = sizeof(TalObject);
constexpr int kTarget = offsetof(Instruction, target);
constexpr int kFrameIp = offsetof(CallStack, ipv);
constexpr int kFrameRp = offsetof(CallStack, rpv);
constexpr int kFrameBytes = sizeof(CallStack);

const x86::Gp kVars = x86::rbx;
const x86::Gp kGlobals = x86::r12;

struct Failed : ErrorHandler {
  bool failed = false;
  void handleError(Error, const char*, BaseEmitter*) override { failed = true; }
};

// The 8 payload bytes of a scalar, as a copy moves them.
uint64_t payloadBits(const TalObject* v) {
  uint64_t bits;
  std::memcpy(&bits, static_cast<const void*>(v), sizeof bits);
  return bits;
}

uint64_t doubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// One operand as the code sees it: a variable (addressed from rbx) or an
// immediate, whose value never changes and so is known here.
struct Arg {
  const TalObject* p;
  bool var;
  int32_t disp;  // of the variable from vars
  bool isInt() const { return !var && p->type == T_INTEGER; }
  bool isAtom() const { return !var && p->type == T_ATOM; }
  bool isScalarImm() const { return !var && !p->isSequence(); }
};

class Emitter {
 public:
  Emitter(x86::Assembler& a, const Options& options) : a_(a), options_(options) {}

  void program() {
    int64_t total = 0;
    for (int32_t r = 0; r < nroutines; ++r) total += routines[r].count;
    lean_ = total > kLeanAbove;
    exit_ = a_.newLabel();
    prologue();
    entries_.resize(static_cast<size_t>(nroutines));
    for (auto& e : entries_) e = a_.newLabel();
    for (int32_t r = 0; r < nroutines; ++r) routine(r);
  }

 private:
  x86::Assembler& a_;
  const Options& options_;
  Label exit_;
  std::vector<Label> entries_;
  std::vector<Label> labels_;  // of the current routine, by instruction
  std::vector<Label> copies_;  // the plain forms of run instructions
  std::vector<Label> copyEntries_;
  std::vector<uint8_t> starts_;  // where control may arrive from elsewhere
  int32_t copyEnd_ = -1;         // while emitting plain forms of a run: its end
  struct Slow {
    Label at;
    Instruction* pc;
    Label resume;  // invalid for control flow: the generic form dispatches
  };
  std::vector<Slow> slow_;
  int32_t routine_ = 0;
  // A program this large is compiled lean, so that compile time stays well
  // under a second per million instructions: no runs, and fast paths only
  // for the control flow (jumps, calls, returns); every other instruction
  // is its generic form.
  static constexpr int64_t kLeanAbove = 100000;
  bool lean_ = false;
  Routine* rt_ = nullptr;

  // ---- Addresses -------------------------------------------------------
  // A value field of a variable.
  static x86::Mem field(const Arg& o, int off, uint32_t size) { return x86::Mem(kVars, o.disp + off, size); }
  x86::Mem typeOf(const Arg& o) { return field(o, kType, 4); }
  x86::Mem intOf(const Arg& o) { return field(o, 0, 4); }
  x86::Mem atomOf(const Arg& o) { return field(o, 0, 8); }

  // A global of the machine, addressed from r12 when it lies within reach,
  // else through r11.
  x86::Mem global(const void* p, uint32_t size) {
    auto delta = reinterpret_cast<intptr_t>(p) - reinterpret_cast<intptr_t>(&rp);
    if (delta >= INT32_MIN && delta <= INT32_MAX)
      return x86::Mem(kGlobals, static_cast<int32_t>(delta), size);
    a_.mov(x86::r11, reinterpret_cast<uint64_t>(p));
    return x86::Mem(x86::r11, 0, size);
  }

  bool operand(const TalObject* p, Arg* out) {
    out->p = p;
    out->var = nvars > 0 && p >= vars && p < vars + nvars;
    out->disp = 0;
    if (out->var) {
      auto off = static_cast<int64_t>(p - vars) * kValueBytes;
      if (off > INT32_MAX - 64) return false;  // too far for a displacement
      out->disp = static_cast<int32_t>(off);
    }
    return true;
  }

  // Instruction i's label in one of the tables below, made at its first use.
  Label labelIn(std::vector<Label>& table, int32_t i) {
    Label& l = table[static_cast<size_t>(i)];
    if (!l.isValid()) l = a_.newLabel();
    return l;
  }
  Label labelAt(int32_t i) { return labelIn(labels_, i); }
  // The code of a run's instruction in its plain form (see emitRun).
  Label copyAt(int32_t i) { return labelIn(copies_, i); }
  // The same, before its step hook: where the plain form of the
  // instruction before continues. (An exit from the run has run the hook.)
  Label copyEntryAt(int32_t i) { return labelIn(copyEntries_, i); }
  // Where the plain form of instruction i continues: the plain form of the
  // next instruction of its run, or the next instruction.
  Label nextLabel(int32_t i) {
    if (i + 1 < copyEnd_) return copyEntryAt(i + 1);
    return labelAt(i + 1);
  }

  // ---- Frame -----------------------------------------------------------
  void prologue() {
    // entry(target): the C++ caller's frame stays below ours.
    a_.push(x86::rbx);
    a_.push(x86::rbp);
    a_.push(x86::r12);
    a_.push(x86::r13);
    a_.push(x86::r14);
    a_.push(x86::r15);
    a_.sub(x86::rsp, 8);  // calls into C++ see a 16-byte aligned stack
    a_.mov(kVars, reinterpret_cast<uint64_t>(vars));
    a_.mov(kGlobals, reinterpret_cast<uint64_t>(&rp));
    a_.jmp(x86::rdi);
    a_.bind(exit_);
    a_.add(x86::rsp, 8);
    a_.pop(x86::r15);
    a_.pop(x86::r14);
    a_.pop(x86::r13);
    a_.pop(x86::r12);
    a_.pop(x86::rbp);
    a_.pop(x86::rbx);
    a_.ret();
  }

  // ---- Generic forms ------------------------------------------------------
  static bool isControl(HandlerId h) { return h == H_RET || h == H_CALL || h == H_JMP || h == H_CJMP; }
  static bool ends(HandlerId h) { return h == H_END || h == H_ERR || h == H_COUNT; }

  // The handler itself, under its guard. An ordinary handler gives pc + 1,
  // which is the code that follows; control flow continues at the code of
  // the instruction it gives.
  void generic(Instruction* pc) {
    HandlerId h = opcodes[pc->opcode].handler;
    a_.mov(x86::rdi, reinterpret_cast<uint64_t>(pc));
    a_.call(global(&guardedHandlers[h], 8));  // through the table: no relocation
    if (ends(h)) {
      a_.jmp(exit_);
      return;
    }
    a_.test(x86::rax, x86::rax);
    a_.jz(exit_);
    if (isControl(h)) a_.jmp(x86::qword_ptr(x86::rax, kTarget));
  }

  // A slow path for the current instruction: its generic form, out of line,
  // then back to the next instruction.
  Label slow(Instruction* pc) {
    if (!slow_.empty() && slow_.back().pc == pc) return slow_.back().at;
    HandlerId h = opcodes[pc->opcode].handler;
    Slow s{a_.newLabel(), pc, Label()};
    if (!isControl(h) && !ends(h)) s.resume = nextLabel(static_cast<int32_t>(pc - rt_->code));
    slow_.push_back(s);
    return s.at;
  }

  void emitSlowPaths() {
    for (const Slow& s : slow_) {
      a_.bind(s.at);
      generic(s.pc);
      if (s.resume.isValid()) a_.jmp(s.resume);
    }
    slow_.clear();
  }

  // ---- Routines -----------------------------------------------------------
  void routine(int32_t r) {
    routine_ = r;
    rt_ = &routines[r];
    int32_t count = rt_->count;
    labels_.assign(static_cast<size_t>(count) + 1, Label());
    copies_.assign(static_cast<size_t>(count) + 1, Label());
    copyEntries_.assign(static_cast<size_t>(count) + 1, Label());
    labels_[0] = entries_[static_cast<size_t>(r)];
    // Where control may arrive other than from the instruction before: the
    // immediate jump targets (labels made before any code, so that backward
    // jumps find theirs bound) and the return points after calls.
    starts_.assign(static_cast<size_t>(count) + 1, 0);
    starts_[0] = 1;
    for (int32_t i = 0; i < count; ++i) {
      Instruction& in = rt_->code[i];
      HandlerId h = opcodes[in.opcode].handler;
      if ((h == H_JMP || h == H_CJMP) && in.jump) {
        auto t = static_cast<int32_t>(in.jump - rt_->code);
        labelAt(t);
        starts_[static_cast<size_t>(t)] = 1;
      }
      if (h == H_CALL) starts_[static_cast<size_t>(i) + 1] = 1;
    }
    std::vector<std::pair<int32_t, int32_t>> runs;
    copyEnd_ = -1;
    for (int32_t i = 0; i <= count;) {
      Instruction* pc = rt_->code + i;
      if (labels_[static_cast<size_t>(i)].isValid()) a_.bind(labels_[static_cast<size_t>(i)]);
      pc->target = reinterpret_cast<const void*>(static_cast<uintptr_t>(a_.offset()));
      if (i < count && cacheable(pc)) {
        int32_t e = i + 1;
        while (e < count && !starts_[static_cast<size_t>(e)] && cacheable(rt_->code + e)) ++e;
        emitRun(i, e);
        runs.emplace_back(i, e);
        labelAt(e);  // bound as the loop reaches it
        i = e;
        continue;
      }
      plain(pc);
      ++i;
    }
    emitSlowPaths();
    // The plain form of every run, for its exits: each instruction as above,
    // then on to the instruction after the run.
    for (auto [s, e] : runs) {
      copyEnd_ = e;
      for (int32_t i = s; i < e; ++i) {
        Instruction* pc = rt_->code + i;
        a_.bind(copyEntryAt(i));
        if (i > s) pc->target = reinterpret_cast<const void*>(static_cast<uintptr_t>(a_.offset()));
        plain(pc, copyAt(i));
      }
      a_.jmp(labelAt(e));
      emitSlowPaths();
    }
    copyEnd_ = -1;
    emitExits();
  }

  // One instruction on its own: the step hook, then the fast path or the
  // generic form.
  void plain(Instruction* pc, Label afterHook = Label()) {
    if (options_.stepHook) {
      a_.mov(x86::rdi, reinterpret_cast<uint64_t>(pc));
      a_.call(global(&guardedStepEntry, 8));
      a_.test(x86::al, x86::al);
      a_.jz(exit_);
    }
    if (afterHook.isValid()) a_.bind(afterHook);
    if (pc->opcode == kGuardOpcode || !fast(pc)) generic(pc);
  }

  // ---- Runs: variables in registers --------------------------------------
  // A run is a stretch of instructions that control enters only at its
  // first (no jump target or return point inside) and that this section
  // compiles with the scalar variables it uses held in registers: a
  // variable is loaded (behind one kind guard) at its first use and written
  // back when the run ends, before a branch leaves it, and before any exit.
  // An exit is taken where a guard fails or where the instruction needs the
  // general path: the registers are written back, so the variables are
  // exactly as before the instruction, and the instruction's plain form
  // runs (then the rest of the run in plain form). Variables that may be
  // the result register are never held, so the comparisons can write it in
  // place.

  static constexpr uint8_t K_NONE = 0, K_INT = T_INTEGER, K_ATOM = T_ATOM;

  struct Slot {
    int32_t var;     // index into vars
    uint8_t kind;    // K_INT in a general register, K_ATOM in an xmm
    uint8_t reg;     // register id
    bool dirty;      // the register is newer than the variable
    bool typeKnown;  // the variable's type field already says `kind`
    uint32_t used;   // instruction stamp of the last use
  };
  std::vector<Slot> slots_;
  uint32_t stamp_ = 0;
  std::vector<uint8_t> hint_;       // per variable: the kind it is expected to hold
  std::vector<uint8_t> resultVar_;  // per variable: named by some setrv
  bool analysed_ = false;

  struct Store {
    int32_t disp;
    uint8_t kind, reg;
    bool type;
  };
  struct Exit {
    Label at;
    std::vector<Store> stores;
    Label to;
    bool top = false;  // write stackTop back from rdi
  };
  std::vector<Exit> exits_;
  // Within a run, the value stack's top may be held in rdi (topHeld_; newer
  // than stackTop when topDirty_), and the result register, once checked
  // (selected, not a sequence), in rsi.
  bool topHeld_ = false, topDirty_ = false, rvHeld_ = false;
  void forgetRegisters() {
    slots_.clear();
    topHeld_ = topDirty_ = rvHeld_ = false;
  }

  static constexpr uint8_t kGprs[] = {8, 10, 13, 14, 15, 5};  // r8 r10 r13 r14 r15 rbp

  void analyse() {
    if (analysed_) return;
    analysed_ = true;
    hint_.assign(static_cast<size_t>(nvars), K_NONE);
    resultVar_.assign(static_cast<size_t>(nvars), 0);
    auto index = [](const TalObject* p) -> int32_t {
      return nvars > 0 && p >= vars && p < vars + nvars ? static_cast<int32_t>(p - vars) : -1;
    };
    auto kindOf = [&](const TalObject* p) -> uint8_t {
      int32_t v = index(p);
      if (v >= 0) return hint_[static_cast<size_t>(v)];
      return p->isSequence() ? K_NONE : static_cast<uint8_t>(p->type);
    };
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
    std::vector<uint8_t> argKind(static_cast<size_t>(nroutines)), retKind(static_cast<size_t>(nroutines));
    auto pushedBefore = [&](const Instruction* code, int32_t i) -> uint8_t {
      if (i == 0 || opcodes[code[i - 1].opcode].handler != H_PUSH) return K_NONE;
      return kindOf(code[i - 1].args[0]);
    };
    for (int pass = 0; pass < 6; ++pass) {
      bool changed = false;
      std::fill(argKind.begin(), argKind.end(), K_NONE);
      std::fill(retKind.begin(), retKind.end(), K_NONE);
      for (int32_t r = 0; r < nroutines; ++r) {
        const Instruction* code = routines[r].code;
        for (int32_t i = 0; i < routines[r].count; ++i) {
          HandlerId h = opcodes[code[i].opcode].handler;
          if (h == H_RET)
            retKind[static_cast<size_t>(r)] = join(retKind[static_cast<size_t>(r)], pushedBefore(code, i));
          if (h == H_CALL && code[i].jump) {
            auto callee = static_cast<size_t>(code[i].routine);
            argKind[callee] = join(argKind[callee], pushedBefore(code, i));
          }
        }
      }
      for (int32_t r = 0; r < nroutines; ++r) {
        for (int32_t i = 0; i < routines[r].count; ++i) {
          const Instruction& in = routines[r].code[i];
          HandlerId h = opcodes[in.opcode].handler;
          if (h == H_SETRV) {
            int32_t v = index(in.args[0]);
            if (v >= 0) resultVar_[static_cast<size_t>(v)] = 1;
            continue;
          }
          if (!writesDestination(h)) continue;
          int32_t d = index(in.args[0]);
          if (d < 0) continue;
          uint8_t k = K_NONE;
          switch (h) {
            case H_MOV:
              k = kindOf(in.args[1]);
              break;
            case H_ADD:
            case H_SUB:
            case H_MUL:
            case H_DIV:
            case H_REMAINDER:
            case H_POWER:
              k = join(hint_[static_cast<size_t>(d)], kindOf(in.args[1]));
              break;
            case H_SQRT:
            case H_SIN:
            case H_COS:
            case H_TAN:
            case H_ARCSIN:
            case H_ARCCOS:
            case H_ARCTAN:
            case H_LOG:
              k = K_ATOM;
              break;
            case H_POP:
              if (i == 0) {
                k = argKind[static_cast<size_t>(r)];
              } else {
                const Instruction& before = routines[r].code[i - 1];
                k = opcodes[before.opcode].handler == H_CALL && before.jump
                        ? retKind[static_cast<size_t>(before.routine)]
                        : K_NONE;
              }
              break;
            case H_MOVSI:
              k = K_NONE;
              break;
            default:
              k = K_INT;
              break;
          }
          uint8_t j = join(hint_[static_cast<size_t>(d)], k);
          if (j != hint_[static_cast<size_t>(d)]) {
            hint_[static_cast<size_t>(d)] = j;
            changed = true;
          }
          // An operand with no kind yet, in arithmetic with an atom.
          bool arithmetic = h == H_ADD || h == H_SUB || h == H_MUL || h == H_DIV;
          int32_t o = arithmetic ? index(in.args[1]) : -1;
          if (o >= 0 && hint_[static_cast<size_t>(o)] == K_NONE && hint_[static_cast<size_t>(d)] == K_ATOM) {
            hint_[static_cast<size_t>(o)] = K_ATOM;
            changed = true;
          }
        }
      }
      if (!changed) break;
    }
  }

  bool isResultVar(const Arg& a) const {
    return a.var && resultVar_[static_cast<size_t>(a.disp / kValueBytes)];
  }
  uint8_t hintOf(const Arg& a) const {
    uint8_t h = hint_[static_cast<size_t>(a.disp / kValueBytes)];
    return h == K_NONE ? K_INT : h;
  }
  static bool scalarImm(const Arg& a) { return !a.var && !a.p->isSequence(); }

  // Whether an instruction can be part of a run.
  bool cacheable(Instruction* pc) {
    if (lean_) return false;
    analyse();
    HandlerId h = opcodes[pc->opcode].handler;
    int n = opcodes[pc->opcode].nargs;
    Arg o[3];
    for (int j = 0; j < n; ++j)
      if (!operand(pc->args[j], &o[j])) return false;
    auto plainValue = [&](const Arg& a) { return a.var ? !isResultVar(a) : !a.p->isSequence(); };
    if (isComparison(h)) return (o[0].var || o[1].var) && plainValue(o[0]) && plainValue(o[1]);
    switch (h) {
      case H_SETRV:
        return true;
      case H_MOV:
      case H_ADD:
      case H_SUB:
      case H_MUL:
        return !isResultVar(o[0]) && plainValue(o[1]);
      case H_DIV:
        return !isResultVar(o[0]) && plainValue(o[1]) && !(o[1].isInt() && o[1].p->iVal == 0);
      case H_REMAINDER:
        return !isResultVar(o[0]) && (o[1].var ? !isResultVar(o[1]) : o[1].isInt() && o[1].p->iVal != 0);
      case H_JMP:
        return pc->jump != nullptr;
      case H_CJMP:
        return pc->jump != nullptr;
      case H_MOVSI:
        return !isResultVar(o[0]) && (o[1].var ? !isResultVar(o[1]) : o[1].p->isSequence()) &&
               (o[2].var ? !isResultVar(o[2]) : o[2].isInt());
      case H_MOVDI:
        return !isResultVar(o[0]) && plainValue(o[1]) && (o[2].var ? !isResultVar(o[2]) : o[2].isInt());
      case H_PUSH:
        return plainValue(o[0]);
      case H_POP:
        return !isResultVar(o[0]);
      default:
        return false;
    }
  }

  Slot* findSlot(const Arg& v) {
    for (Slot& s : slots_)
      if (s.var * kValueBytes == v.disp) return &s;
    return nullptr;
  }
  static x86::Gp gp(const Slot& s) { return x86::gpd(s.reg); }
  static x86::Xmm xmm(const Slot& s) { return x86::xmm(s.reg); }

  // A scalar's payload between a register of its kind's class and a value.
  void loadReg(uint8_t kind, uint8_t reg, x86::Mem value) {
    value.setSize(kind == K_INT ? 4 : 8);
    if (kind == K_INT)
      a_.mov(x86::gpd(reg), value);
    else
      a_.movsd(x86::xmm(reg), value);
  }
  void storeReg(x86::Mem value, uint8_t kind, uint8_t reg) {
    value.setSize(kind == K_INT ? 4 : 8);
    if (kind == K_INT)
      a_.mov(value, x86::gpd(reg));
    else
      a_.movsd(value, x86::xmm(reg));
  }
  // The payload and the kind of a held variable into a value.
  void storeHeld(const x86::Mem& value, const Slot& s) {
    storeReg(value, s.kind, s.reg);
    x86::Mem t = value;
    t.addOffset(kType);
    t.setSize(4);
    a_.mov(t, static_cast<int32_t>(s.kind));
  }
  // A variable of `kind` into register r, or to `fail`.
  void guardedLoad(const Arg& v, uint8_t kind, uint8_t r, Label fail) {
    a_.cmp(typeOf(v), kind);
    a_.jne(fail);
    loadReg(kind, r, field(v, 0, 0));
  }

  void store(const Store& st) {
    Arg v{nullptr, true, st.disp};
    storeReg(field(v, 0, 0), st.kind, st.reg);
    if (st.type) a_.mov(typeOf(v), static_cast<int32_t>(st.kind));
  }
  Store storeOf(const Slot& s) const { return Store{s.var * kValueBytes, s.kind, s.reg, !s.typeKnown}; }
  void writeBack(Slot& s) {
    if (!s.dirty) return;
    store(storeOf(s));
    s.dirty = false;
    s.typeKnown = true;
  }
  void writeBackAll() {
    for (Slot& s : slots_) writeBack(s);
    if (topHeld_ && topDirty_) {
      a_.mov(global(&stackTop, 8), x86::rdi);
      topDirty_ = false;
    }
  }
  // The value stack's top in rdi.
  void holdTop() {
    if (topHeld_) return;
    a_.mov(x86::rdi, global(&stackTop, 8));
    topHeld_ = true;
    topDirty_ = false;
  }

  // An exit to `to` that first writes back what the registers hold.
  Label exitTo(Label to) {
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
  Label sideExit(int32_t i) { return exitTo(copyAt(i)); }

  void emitExits() {
    for (auto& d : deferred_) d();
    deferred_.clear();
    for (const Exit& x : exits_) {
      a_.bind(x.at);
      for (const Store& st : x.stores) store(st);
      if (x.top) a_.mov(global(&stackTop, 8), x86::rdi);
      a_.jmp(x.to);
    }
    exits_.clear();
  }

  // A free register of the kind's class, writing back and dropping the
  // least recently used variable when none is free.
  uint8_t allocReg(uint8_t kind) {
    for (;;) {
      if (kind == K_INT) {
        for (uint8_t r : kGprs) {
          bool taken = false;
          for (const Slot& s : slots_) taken |= s.kind == K_INT && s.reg == r;
          if (!taken) return r;
        }
      } else {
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

  // The variable in a register, loaded behind a guard for `kind` at its
  // first use in the run. A held variable keeps its kind, unless `exact`
  // asks for this kind only. Null when the variable is held with another
  // kind (the caller leaves the run).
  Slot* load(const Arg& v, int32_t i, uint8_t kind, bool exact = false) {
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

  // Before a variable is written without being read: a variable that is not
  // held must not be a sequence (the general path releases its storage).
  // When d is to receive the kind it is expected to hold, the guard asks
  // for that kind (a variable holding another exits), so that the type field
  // needs no writing back; returns whether it did.
  bool guardWritable(const Arg& d, int32_t i, uint8_t kind) {
    if (findSlot(d)) return false;
    if (kind == hintOf(d)) {
      a_.cmp(typeOf(d), kind);
      a_.jne(sideExit(i));
      return true;
    }
    a_.cmp(typeOf(d), T_SEQUENCE);
    a_.je(sideExit(i));
    return false;
  }

  // The register that receives a new value of `kind` for d. Call after every
  // guard of the instruction.
  Slot* define(const Arg& d, uint8_t kind, bool typeKnown = false) {
    Slot* s = findSlot(d);
    if (s && s->kind == kind) {
      s->dirty = true;
      s->used = stamp_;
      return s;
    }
    if (s) {
      typeKnown = false;  // the variable held another kind
      slots_.erase(slots_.begin() + (s - slots_.data()));
    }
    uint8_t r = allocReg(kind);
    if (r == 0xFF) return nullptr;  // cannot happen: define runs with at most two held operands
    slots_.push_back(Slot{d.disp / kValueBytes, kind, r, true, typeKnown, stamp_});
    return &slots_.back();
  }

  // An operand's value as a double in xmm (an integer converted exactly).
  void atomInto(const x86::Xmm& x, const Arg& v, Slot* s) {
    if (!v.var)
      loadAtomConst(x, asDouble(v.p));
    else if (s->kind == K_ATOM)
      a_.movapd(x, xmm(*s));
    else
      a_.cvtsi2sd(x, gp(*s));
  }

  // Emits run [s, e): false from an instruction on means "leave the run
  // here" (its plain form follows).
  void emitRun(int32_t s, int32_t e) {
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
      if (options_.stepHook) hookInRun(pc);
      if (!runStep(pc, i, e)) {
        writeBackAll();
        forgetRegisters();
        a_.jmp(copyAt(i));
        return;
      }
      if (pc->opcode != kGuardOpcode && opcodes[pc->opcode].handler == H_JMP) {
        forgetRegisters();
        return;  // nothing falls through a jump
      }
    }
    writeBackAll();
    forgetRegisters();
  }

  // A run that jumps back to its own start is a loop: the scalar variables
  // it uses are loaded once, behind their guards, before the loop's body,
  // and stay in the same registers while it repeats.
  struct Held {
    int32_t var;
    uint8_t kind, reg;
  };
  std::vector<Held> held_;
  Label body_;
  int32_t runStart_ = -1;

  bool loops(int32_t s, int32_t e) const {
    for (int32_t i = s; i < e; ++i) {
      const Instruction& in = rt_->code[i];
      HandlerId h = opcodes[in.opcode].handler;
      if ((h == H_JMP || h == H_CJMP) && in.jump == rt_->code + s) return true;
    }
    return false;
  }

  void preload(int32_t s, int32_t e) {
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
      HandlerId h = opcodes[pc->opcode].handler;
      Arg o[3];
      for (int j = 0; j < opcodes[pc->opcode].nargs; ++j) operand(pc->args[j], &o[j]);
      switch (h) {
        case H_MOV:
          read(o[1], hintOf(o[1]));
          write(o[0]);
          break;
        case H_ADD:
        case H_SUB:
        case H_MUL:
        case H_DIV:
        case H_CE:
        case H_CNE:
        case H_CL:
        case H_CG:
        case H_CLE:
        case H_CGE:
          read(o[0], hintOf(o[0]));
          read(o[1], hintOf(o[1]));
          break;
        case H_REMAINDER:
          read(o[0], K_INT);
          read(o[1], K_INT);
          break;
        case H_CJMP:
          read(o[1], hintOf(o[1]));
          break;
        case H_MOVSI:
          read(o[2], K_INT);
          write(o[0]);
          break;
        case H_MOVDI:
          read(o[1], hintOf(o[1]));
          read(o[2], K_INT);
          break;
        case H_PUSH:
          read(o[0], hintOf(o[0]));
          break;
        case H_POP:
          write(o[0]);
          break;
        default:
          break;
      }
    }
    for (auto& [v, kind] : reads) {
      uint8_t r = allocReg(kind);
      if (r == 0xFF) break;
      guardedLoad(v, kind, r, copyEntryAt(s));  // before the body, so before the step hook
      slots_.push_back(Slot{v.disp / kValueBytes, kind, r, true, true, stamp_});
      held_.push_back(Held{v.disp / kValueBytes, kind, r});
    }
    // The result register and the value stack's top, when the loop uses
    // them (and selects no other register), are held across it too.
    bool compares = false, stacks = false, selects = false;
    for (int32_t i = s; i < e; ++i) {
      HandlerId h = opcodes[rt_->code[i].opcode].handler;
      compares |= isComparison(h);
      stacks |= h == H_PUSH || h == H_POP;
      selects |= h == H_SETRV;
    }
    bodyRv_ = compares && !selects && !options_.stepHook;
    bodyTop_ = stacks && !options_.stepHook;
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
  }
  bool bodyRv_ = false, bodyTop_ = false;

  bool isHeld(const Slot& s) const {
    for (const Held& h : held_)
      if (h.var == s.var) return true;
    return false;
  }

  // Where a taken branch to instruction t goes: back into the loop's body
  // when the registers are as the body expects them, else out of the run
  // with everything written back.
  Label branchTo(int32_t t) {
    if (body_.isValid() && t == runStart_) {
      bool fits = (!bodyRv_ || rvHeld_) && (!bodyTop_ || topHeld_);
      for (const Held& h : held_) {
        bool found = false;
        for (const Slot& s : slots_) found |= s.var == h.var && s.kind == h.kind && s.reg == h.reg;
        fits &= found;
      }
      if (fits) {
        Exit x{a_.newLabel(), {}, body_, !bodyTop_ && topHeld_ && topDirty_};
        for (const Slot& s : slots_)
          if (isHeld(s) ? !s.typeKnown : s.dirty) x.stores.push_back(storeOf(s));
        if (x.stores.empty() && !x.top) return body_;
        exits_.push_back(std::move(x));
        return exits_.back().at;
      }
    }
    return exitTo(labelAt(t));
  }

  // With a step hook: the variables written back, so that the hook sees
  // the machine as it is, and the held registers kept across the call.
  void hookInRun(Instruction* pc) {
    writeBackAll();
    topHeld_ = rvHeld_ = false;  // the call takes rdi and rsi
    bool any = !slots_.empty();
    if (any) {
      a_.push(x86::r8);
      a_.push(x86::r10);
      a_.sub(x86::rsp, 14 * 16);
      for (uint32_t r = 2; r < 16; ++r)
        a_.movdqu(x86::dqword_ptr(x86::rsp, static_cast<int32_t>(r - 2) * 16), x86::xmm(r));
    }
    a_.mov(x86::rdi, reinterpret_cast<uint64_t>(pc));
    a_.call(global(&guardedStepEntry, 8));
    if (any) {
      for (uint32_t r = 2; r < 16; ++r)
        a_.movdqu(x86::xmm(r), x86::dqword_ptr(x86::rsp, static_cast<int32_t>(r - 2) * 16));
      a_.add(x86::rsp, 14 * 16);
      a_.pop(x86::r10);
      a_.pop(x86::r8);
    }
    a_.test(x86::al, x86::al);
    a_.jz(exit_);
  }

  bool runStep(Instruction* pc, int32_t i, int32_t e) {
    HandlerId h = opcodes[pc->opcode].handler;
    int n = opcodes[pc->opcode].nargs;
    Arg o[3];
    for (int j = 0; j < n; ++j) operand(pc->args[j], &o[j]);
    if (isComparison(h)) return runCompare(pc, i, e, h, o[0], o[1]);
    switch (h) {
      case H_SETRV:
        select(o[0]);
        rvHeld_ = false;
        return true;
      case H_MOV:
        return runMov(i, o[0], o[1]);
      case H_ADD:
      case H_SUB:
      case H_MUL:
      case H_DIV:
        return runArith(i, h, o[0], o[1]);
      case H_REMAINDER:
        return runRemainder(i, o[0], o[1]);
      case H_JMP:
        a_.jmp(branchTo(static_cast<int32_t>(pc->jump - rt_->code)));
        return true;
      case H_CJMP:
        return runCjmp(pc, o[1]);
      case H_MOVSI:
        return runMovsi(i, o[0], o[1], o[2]);
      case H_MOVDI:
        return runMovdi(i, o[0], o[1], o[2]);
      case H_PUSH:
        return runPush(i, o[0]);
      case H_POP:
        return runPop(i, o[0]);
      default:
        return false;
    }
  }

  bool runMov(int32_t i, const Arg& d, const Arg& x) {
    if (x.var && x.disp == d.disp) return true;
    if (!x.var) {
      uint8_t k = static_cast<uint8_t>(x.p->type);
      Slot* sd = define(d, k, guardWritable(d, i, k));
      if (k == K_INT)
        a_.mov(gp(*sd), x.p->iVal);
      else
        loadAtomConst(xmm(*sd), x.p->aVal);
      return true;
    }
    Slot* sx = load(x, i, hintOf(x));
    if (!sx) return false;
    uint8_t k = sx->kind, rx = sx->reg;
    Slot* sd = define(d, k, guardWritable(d, i, k));
    if (k == K_INT)
      a_.mov(gp(*sd), x86::gpd(rx));
    else
      a_.movapd(xmm(*sd), x86::xmm(rx));
    return true;
  }

  // d op= x for integers and atoms in any mix; integer division only by a
  // nonzero immediate (reciprocal) or a positive variable.
  bool runArith(int32_t i, HandlerId h, const Arg& d, const Arg& x) {
    Slot* sd = load(d, i, hintOf(d));
    if (!sd) return false;
    Slot* sx = nullptr;
    if (x.var) {
      sx = x.disp == d.disp ? sd : load(x, i, hintOf(x));
      if (!sx) return false;
      sd = findSlot(d);
    }
    uint8_t kx = x.var ? sx->kind : static_cast<uint8_t>(x.p->type);
    if (sd->kind == K_INT && kx == K_INT) {
      if (h == H_DIV) {
        if (x.var) {
          divide(gp(*sd), gp(*sx), sideExit(i));
          sd = define(d, K_INT);
          a_.mov(gp(*sd), x86::eax);
        } else {
          a_.mov(x86::r9d, gp(*sd));
          reciprocalCore(x.p->iVal, true);
          sd = define(d, K_INT);
          a_.mov(gp(*sd), x86::edx);
        }
        return true;
      }
      sd = define(d, K_INT);
      x86::Gp rd = gp(*sd);
      if (!x.var)
        intOp(h, rd, imm(x.p->iVal));
      else if (h == H_ADD)
        a_.add(rd, gp(*findSlot(x)));
      else if (h == H_SUB)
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

  bool runRemainder(int32_t i, const Arg& d, const Arg& x) {
    Slot* sd = load(d, i, K_INT, true);
    if (!sd) return false;
    if (!x.var) {
      a_.mov(x86::r9d, gp(*sd));
      reciprocalCore(x.p->iVal, false);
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

  bool runCompare(Instruction* pc, int32_t i, int32_t e, HandlerId h, const Arg& a, const Arg& b) {
    Slot* sa = a.var ? load(a, i, hintOf(a)) : nullptr;
    if (a.var && !sa) return false;
    Slot* sb = b.var ? (b.disp == a.disp && a.var ? sa : load(b, i, hintOf(b))) : nullptr;
    if (b.var && !sb) return false;
    if (a.var) sa = findSlot(a);
    if (!rvHeld_) {
      resultInRsi(sideExit(i));
      rvHeld_ = true;  // until a setrv: the run writes only integers there
    }
    uint8_t ka = a.var ? sa->kind : static_cast<uint8_t>(a.p->type);
    uint8_t kb = b.var ? sb->kind : static_cast<uint8_t>(b.p->type);
    if (ka == K_INT && kb == K_INT) {
      if (a.var && b.var)
        a_.cmp(gp(*sa), gp(*sb));
      else if (a.var)
        a_.cmp(gp(*sa), b.p->iVal);
      else {
        a_.mov(x86::ecx, a.p->iVal);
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
    if (i + 1 < e && opcodes[next->opcode].handler == H_CJMP && !options_.stepHook) {
      Arg c;
      operand(next->args[1], &c);
      if (c.var && isResultVar(c)) {
        Label target = branchTo(static_cast<int32_t>(next->jump - rt_->code));
        Label other = a_.newLabel();
        fusedJump_ = a_.newLabel();
        a_.lea(x86::rcx, field(c, 0, 0));
        a_.cmp(x86::rsi, x86::rcx);
        a_.jne(other);
        a_.test(x86::edx, x86::edx);
        a_.jnz(target);
        a_.jmp(fusedJump_);
        a_.bind(other);
      }
    }
    return true;
  }
  Label fusedJump_;  // after the jump that a comparison decided

  bool runCjmp(Instruction* pc, const Arg& c) {
    auto target = static_cast<int32_t>(pc->jump - rt_->code);
    if (!c.var) {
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
    if (fusedJump_.isValid()) {
      a_.bind(fusedJump_);
      fusedJump_ = Label();
    }
    return true;
  }

  // Leaves in rax the address of element k of the sequence variable or
  // immediate `seq`, a scalar, or exits.
  bool runElement(int32_t i, const Arg& seq, const Arg& k) {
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
      a_.mov(x86::ecx, k.p->iVal);
    elementAt(sideExit(i));
    return true;
  }

  bool runMovsi(int32_t i, const Arg& d, const Arg& seq, const Arg& k) {
    if (!runElement(i, seq, k)) return false;
    uint8_t kind = hintOf(d);
    a_.cmp(x86::dword_ptr(x86::rax, kType), kind);
    a_.jne(sideExit(i));
    Slot* sd = define(d, kind, guardWritable(d, i, kind));
    loadReg(kind, sd->reg, x86::ptr(x86::rax));
    return true;
  }

  // A scalar onto the value stack: a free slot owns no storage.
  bool runPush(int32_t i, const Arg& x) {
    Slot* sx = x.var ? load(x, i, hintOf(x)) : nullptr;
    if (x.var && !sx) return false;
    holdTop();
    a_.cmp(x86::rdi, global(&stackEnd, 8));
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

  // The top value into d, when it is a scalar of d's expected kind.
  bool runPop(int32_t i, const Arg& d) {
    uint8_t kind = hintOf(d);
    holdTop();
    a_.cmp(x86::rdi, global(&stack, 8));
    a_.je(sideExit(i));  // empty: the general path faults
    a_.cmp(x86::dword_ptr(x86::rdi, kType - kValueBytes), kind);
    a_.jne(sideExit(i));
    Slot* sd = define(d, kind, guardWritable(d, i, kind));
    loadReg(kind, sd->reg, x86::ptr(x86::rdi, -kValueBytes));
    a_.sub(x86::rdi, kValueBytes);
    topDirty_ = true;
    return true;
  }

  bool runMovdi(int32_t i, const Arg& d, const Arg& x, const Arg& k) {
    Slot* sx = x.var ? load(x, i, hintOf(x)) : nullptr;
    if (x.var && !sx) return false;
    if (!runElement(i, d, k)) return false;
    a_.cmp(x86::dword_ptr(x86::rax, kType), T_SEQUENCE);
    a_.je(sideExit(i));
    if (!x.var) {
      storeImmScalar(x86::ptr(x86::rax), x.p);
      return true;
    }
    storeHeld(x86::ptr(x86::rax), *findSlot(x));
    return true;
  }

  // ---- Fast paths ---------------------------------------------------------
  // Each either emits the whole instruction (with guards that branch to the
  // generic form before anything has changed) and returns true, or emits
  // nothing and returns false.
  bool fast(Instruction* pc) {
    HandlerId h = opcodes[pc->opcode].handler;
    if (lean_ && !isControl(h)) return false;
    int n = opcodes[pc->opcode].nargs;
    Arg o[3];
    for (int j = 0; j < n; ++j)
      if (!operand(pc->args[j], &o[j])) return false;
    if (isComparison(h)) return compare(pc, h, o[0], o[1]);
    switch (h) {
      case H_SETRV:
        select(o[0]);
        return true;
      case H_MOV:
        return mov(pc, o[0], o[1]);
      case H_ADD:
      case H_SUB:
      case H_MUL:
        return arith(pc, h, o[0], o[1]);
      case H_DIV:
      case H_REMAINDER:
        return division(pc, h, o[0], o[1]);
      case H_JMP:
        if (!pc->jump) return false;
        a_.jmp(labelAt(static_cast<int32_t>(pc->jump - rt_->code)));
        return true;
      case H_CJMP:
        return cjmp(pc, o[1]);
      case H_CALL:
        return call(pc);
      case H_RET:
        return ret(pc);
      case H_PUSH:
        return push(pc, o[0]);
      case H_POP:
        return pop(pc, o[0]);
      case H_MOVSI:
        return movsi(pc, o[0], o[1], o[2]);
      case H_MOVDI:
        return movdi(pc, o[0], o[1], o[2]);
      case H_MOVLEN:
        return movlen(pc, o[0], o[1]);
      default:
        return false;
    }
  }

  // setrv: the variable becomes the result register.
  void select(const Arg& v) {
    a_.lea(x86::rax, field(v, 0, 0));
    a_.mov(global(&rv, 8), x86::rax);
  }

  // Branches to the slow path unless the variable is of this kind.
  void guardKind(Instruction* pc, const Arg& v, int32_t kind) {
    a_.cmp(typeOf(v), kind);
    a_.jne(slow(pc));
  }
  void guardNotSequence(Instruction* pc, const Arg& v) {
    a_.cmp(typeOf(v), T_SEQUENCE);
    a_.je(slow(pc));
  }

  // Stores a scalar held in a register pair (payload in `bits`, kind in
  // `kind`) or known here into a value.
  void storeImmScalar(const x86::Mem& valueBase, const TalObject* s) {
    x86::Mem t = valueBase;
    t.addOffset(kType);
    t.setSize(4);
    a_.mov(t, s->type);
    a_.mov(x86::rcx, payloadBits(s));
    x86::Mem p = valueBase;
    p.setSize(8);
    a_.mov(p, x86::rcx);
  }

  // A scalar value from src to dst, its kind already in ecx; uses rdx.
  void copyScalar(x86::Mem dst, x86::Mem src) {
    src.setSize(8);
    a_.mov(x86::rdx, src);
    x86::Mem t = dst;
    dst.setSize(8);
    a_.mov(dst, x86::rdx);
    t.addOffset(kType);
    t.setSize(4);
    a_.mov(t, x86::ecx);
  }

  bool mov(Instruction* pc, const Arg& d, const Arg& s) {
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
    a_.mov(x86::rcx, atomOf(s));
    a_.mov(atomOf(d), x86::rcx);
    a_.mov(typeOf(d), x86::eax);
    return true;
  }

  void intOp(HandlerId h, const x86::Gp& dst, const asmjit::Operand& src) {
    if (h == H_ADD) {
      if (src.isImm())
        a_.add(dst, src.as<Imm>());
      else
        a_.add(dst, src.as<x86::Mem>());
    } else if (h == H_SUB) {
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
  void atomOp(HandlerId h, const x86::Xmm& dst, const x86::Xmm& src) {
    if (h == H_ADD)
      a_.addsd(dst, src);
    else if (h == H_SUB)
      a_.subsd(dst, src);
    else if (h == H_MUL)
      a_.mulsd(dst, src);
    else
      a_.divsd(dst, src);
  }
  void loadAtomConst(const x86::Xmm& x, double v) {
    a_.mov(x86::rax, doubleBits(v));
    a_.movq(x, x86::rax);
  }

  // d op= an immediate's double, when d holds an atom.
  void atomImmOp(Instruction* pc, HandlerId h, const Arg& d, double v) {
    guardKind(pc, d, T_ATOM);
    a_.movsd(x86::xmm0, atomOf(d));
    loadAtomConst(x86::xmm1, v);
    atomOp(h, x86::xmm0, x86::xmm1);
    a_.movsd(atomOf(d), x86::xmm0);
  }
  // Two variables of one kind: eax holds it, to notInt when it is not an
  // integer.
  void guardSameKind(Instruction* pc, const Arg& d, const Arg& o, Label notInt) {
    a_.mov(x86::eax, typeOf(d));
    a_.cmp(x86::eax, typeOf(o));
    a_.jne(slow(pc));
    a_.cmp(x86::eax, T_INTEGER);
    a_.jne(notInt);
  }

  // D op= immediate, or D op= variable, for two integers or two atoms; an
  // atom with an integer immediate too (the integer converts exactly, as
  // the operation converts it).
  bool arith(Instruction* pc, HandlerId h, const Arg& d, const Arg& o) {
    if (!o.var) {
      if (o.p->isSequence()) return false;
      Label atom = a_.newLabel(), done = a_.newLabel();
      if (o.p->type == T_INTEGER) {
        a_.cmp(typeOf(d), T_INTEGER);
        a_.jne(atom);
        a_.mov(x86::eax, intOf(d));
        intOp(h, x86::eax, imm(o.p->iVal));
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
    a_.cmp(x86::eax, T_ATOM);
    a_.jne(slow(pc));
    a_.movsd(x86::xmm0, atomOf(d));
    a_.movsd(x86::xmm1, atomOf(o));
    atomOp(h, x86::xmm0, x86::xmm1);
    a_.movsd(atomOf(d), x86::xmm0);
    a_.bind(done);
    return true;
  }

  // Integer division and remainder by an immediate through its reciprocal
  // (InvariantDivisor's arithmetic); by a positive variable with the
  // hardware division; atom division of two atoms.
  bool division(Instruction* pc, HandlerId h, const Arg& d, const Arg& o) {
    bool quotient = h == H_DIV;
    if (!o.var) {
      if (o.isInt() && o.p->iVal != 0) {
        Label atom = a_.newLabel(), done = a_.newLabel();
        a_.cmp(typeOf(d), T_INTEGER);
        a_.jne(quotient ? atom : slow(pc));
        reciprocal(d, o.p->iVal, quotient);
        if (quotient) {
          a_.jmp(done);
          a_.bind(atom);
          atomImmOp(pc, H_DIV, d, asDouble(o.p));
        }
        a_.bind(done);
        return true;
      }
      if (o.isAtom() && quotient) {
        atomImmOp(pc, H_DIV, d, o.p->aVal);
        return true;
      }
      return false;
    }
    Label atom = a_.newLabel(), done = a_.newLabel();
    guardSameKind(pc, d, o, quotient ? atom : slow(pc));
    a_.mov(x86::ecx, intOf(o));
    divide(intOf(d), x86::ecx, slow(pc));
    a_.mov(intOf(d), quotient ? x86::eax : x86::edx);
    if (quotient) {
      a_.jmp(done);
      a_.bind(atom);
      a_.cmp(x86::eax, T_ATOM);
      a_.jne(slow(pc));
      a_.movsd(x86::xmm0, atomOf(d));
      a_.divsd(x86::xmm0, atomOf(o));
      a_.movsd(atomOf(d), x86::xmm0);
    }
    a_.bind(done);
    return true;
  }

  // eax = dividend / divisor, edx = the remainder, for a positive divisor
  // (0 and the negatives go to `fail`, for the general path).
  void divide(const Operand& dividend, const x86::Gp& divisor, Label fail) {
    a_.test(divisor, divisor);
    a_.jle(fail);
    a_.emit(x86::Inst::kIdMov, x86::eax, dividend);
    a_.cdq();
    a_.idiv(divisor);
  }

  // d = d / k or d % k for an integer d and a constant k != 0: the
  // multiplications of InvariantDivisor, on the magnitudes.
  void reciprocal(const Arg& d, int32_t k, bool quotient) {
    a_.mov(x86::r9d, intOf(d));
    reciprocalCore(k, quotient);
    a_.mov(intOf(d), x86::edx);
  }
  // edx = r9d / k or r9d % k; uses rax, rcx, rdx.
  static uint32_t magnitude(int32_t k) {
    return k < 0 ? 0u - static_cast<uint32_t>(k) : static_cast<uint32_t>(k);
  }
  static uint64_t reciprocalOf(uint32_t mag) { return UINT64_MAX / mag + 1; }
  void reciprocalCore(int32_t k, bool quotient) {
    uint32_t mag = magnitude(k);
    uint64_t recip = reciprocalOf(mag);
    // A dividend that is not negative is its own magnitude: only the
    // multiplications stand between it and the result. A negative one takes
    // the general sequence, out of line.
    Label negative = a_.newLabel(), done = a_.newLabel();
    a_.test(x86::r9d, x86::r9d);
    a_.js(negative);
    if (quotient && mag == 1) {
      a_.mov(x86::edx, x86::r9d);
    } else {
      a_.mov(x86::rax, recip);
      a_.mov(x86::ecx, x86::r9d);
      if (quotient) {
        a_.mul(x86::rcx);
      } else {
        a_.imul(x86::rax, x86::rcx);
        a_.mov(x86::ecx, mag);
        a_.mul(x86::rcx);
      }
    }
    if (quotient && k < 0) a_.neg(x86::edx);
    a_.bind(done);
    deferred_.push_back([this, k, quotient, negative, done] {
      a_.bind(negative);
      reciprocalSigned(k, quotient);
      a_.jmp(done);
    });
  }
  std::vector<std::function<void()>> deferred_;  // out-of-line code of the routine

  // The general sequence, for any sign of r9d.
  void reciprocalSigned(int32_t k, bool quotient) {
    uint32_t mag = magnitude(k);
    uint64_t recip = reciprocalOf(mag);
    a_.mov(x86::ecx, x86::r9d);
    a_.neg(x86::ecx);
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

  // ---- Comparisons -----------------------------------------------------
  // The relations: the condition for
  // two integers compared by `cmp a, b`; for two atoms (xmm0 left, xmm1
  // right) the operands of ucomisd swapped or not, its condition, and the
  // parity fix that makes every relation with a NaN false except !=.
  enum class NanFix : uint8_t { none, andNotParity, orParity };
  struct Relation {
    HandlerId h;
    x86::CondCode integer;
    bool swapAtoms;
    x86::CondCode atom;
    NanFix nan;
  };
  static constexpr Relation kRelations[] = {
      {H_CE, x86::CondCode::kE, false, x86::CondCode::kE, NanFix::andNotParity},
      {H_CNE, x86::CondCode::kNE, false, x86::CondCode::kNE, NanFix::orParity},
      {H_CL, x86::CondCode::kL, true, x86::CondCode::kA, NanFix::none},
      {H_CG, x86::CondCode::kG, false, x86::CondCode::kA, NanFix::none},
      {H_CLE, x86::CondCode::kLE, true, x86::CondCode::kAE, NanFix::none},
      {H_CGE, x86::CondCode::kGE, false, x86::CondCode::kAE, NanFix::none},
  };
  static const Relation* findRelation(HandlerId h) {
    for (const Relation& r : kRelations)
      if (r.h == h) return &r;
    return nullptr;
  }
  static bool isComparison(HandlerId h) { return findRelation(h) != nullptr; }
  static const Relation& relation(HandlerId h) { return *findRelation(h); }

  // Sets dl to the relation of two integers compared by `cmp a, b`.
  void setIntRelation(HandlerId h) { a_.set(relation(h).integer, x86::dl); }
  // Sets dl to the relation of the atoms in xmm0 (left) and xmm1 (right).
  void setAtomRelation(HandlerId h) {
    const Relation& r = relation(h);
    if (r.swapAtoms)
      a_.ucomisd(x86::xmm1, x86::xmm0);
    else
      a_.ucomisd(x86::xmm0, x86::xmm1);
    a_.set(r.atom, x86::dl);
    if (r.nan == NanFix::andNotParity) {
      a_.setnp(x86::cl);
      a_.and_(x86::dl, x86::cl);
    } else if (r.nan == NanFix::orParity) {
      a_.setp(x86::cl);
      a_.or_(x86::dl, x86::cl);
    }
  }

  // The result register's address in rsi, or to `fail` when none is
  // selected or it holds a sequence.
  void resultInRsi(Label fail) {
    a_.mov(x86::rsi, global(&rv, 8));
    a_.test(x86::rsi, x86::rsi);
    a_.jz(fail);
    a_.cmp(x86::dword_ptr(x86::rsi, kType), T_SEQUENCE);
    a_.je(fail);
  }
  // dl, the relation just set, as the integer result.
  void storeRelation() {
    a_.movzx(x86::edx, x86::dl);
    a_.mov(x86::dword_ptr(x86::rsi, 0), x86::edx);
    a_.mov(x86::dword_ptr(x86::rsi, kType), T_INTEGER);
  }

  // Loads an atom operand (or an integer immediate as its exact double).
  void loadAtom(const x86::Xmm& x, const Arg& v) {
    if (v.var)
      a_.movsd(x, atomOf(v));
    else
      loadAtomConst(x, asDouble(v.p));
  }

  // Two integers or two atoms (an immediate integer meets an atom as its
  // double); the result into the result register, which must be selected
  // and must not hold a sequence (otherwise the generic form does it all).
  bool compare(Instruction* pc, HandlerId h, const Arg& a, const Arg& b) {
    if (!a.var && !b.var) return false;
    if ((!a.var && a.p->isSequence()) || (!b.var && b.p->isSequence())) return false;
    resultInRsi(slow(pc));
    Label atom = a_.newLabel(), store = a_.newLabel();
    // The kind both operands share: a variable's at run time, an
    // immediate's now.
    const Arg& v = a.var ? a : b;
    const Arg& other = a.var ? b : a;
    a_.mov(x86::eax, typeOf(v));
    if (other.var) {
      a_.cmp(x86::eax, typeOf(other));
      a_.jne(slow(pc));
    }
    bool intPossible = other.var || other.p->type == T_INTEGER;
    if (intPossible) {
      a_.cmp(x86::eax, T_INTEGER);
      a_.jne(atom);
      if (a.var) {
        a_.mov(x86::ecx, intOf(a));
        if (b.var)
          a_.cmp(x86::ecx, intOf(b));
        else
          a_.cmp(x86::ecx, b.p->iVal);
      } else {
        a_.mov(x86::ecx, a.p->iVal);
        a_.cmp(x86::ecx, intOf(b));
      }
      setIntRelation(h);
      a_.jmp(store);
    }
    a_.bind(atom);
    a_.cmp(x86::eax, T_ATOM);
    a_.jne(slow(pc));
    loadAtom(x86::xmm0, a);
    loadAtom(x86::xmm1, b);
    setAtomRelation(h);
    a_.bind(store);
    storeRelation();
    return true;
  }

  // ---- Control flow ------------------------------------------------------
  bool cjmp(Instruction* pc, const Arg& c) {
    if (!pc->jump) return false;  // a label in a variable, or a bad one
    Label target = labelAt(static_cast<int32_t>(pc->jump - rt_->code));
    if (!c.var) {
      if (jumpCondition(c.p)) a_.jmp(target);
      return true;
    }
    jumpIfTrue(c, target, nextLabel(static_cast<int32_t>(pc - rt_->code)));
    return true;
  }

  // To t when the variable c is true (a nonzero integer or atom), else to
  // f or on (a sequence is never true).
  void jumpIfTrue(const Arg& c, Label t, Label f) {
    Label notInt = a_.newLabel();
    a_.cmp(typeOf(c), T_INTEGER);
    a_.jne(notInt);
    a_.cmp(intOf(c), 0);
    a_.jne(t);
    a_.jmp(f);
    a_.bind(notInt);
    a_.cmp(typeOf(c), T_ATOM);
    a_.jne(f);
    a_.movsd(x86::xmm0, atomOf(c));
    jumpIfAtomTrue(x86::xmm0, t);
  }
  // To t when the atom in x is not zero (NaN is true); uses xmm1.
  void jumpIfAtomTrue(const x86::Xmm& x, Label t) {
    a_.xorpd(x86::xmm1, x86::xmm1);
    a_.ucomisd(x, x86::xmm1);
    a_.jne(t);
    a_.jp(t);
  }

  // A call of a routine named by an immediate: the frame as enter() makes
  // it, then the routine's code. A full call stack takes the generic form,
  // which grows it.
  bool call(Instruction* pc) {
    if (!pc->jump) return false;
    a_.mov(x86::rax, global(&callTop, 8));
    a_.cmp(x86::rax, global(&callEnd, 8));
    a_.je(slow(pc));
    a_.mov(x86::rcx, reinterpret_cast<uint64_t>(pc + 1));
    a_.mov(x86::qword_ptr(x86::rax, kFrameIp), x86::rcx);
    // The code of a routine runs only while rp names it.
    a_.mov(x86::dword_ptr(x86::rax, kFrameRp), routine_);
    a_.add(x86::rax, kFrameBytes);
    a_.mov(global(&callTop, 8), x86::rax);
    a_.mov(global(&rp, 4), pc->routine);
    a_.jmp(entries_[static_cast<size_t>(pc->routine)]);
    return true;
  }

  bool ret(Instruction* pc) {
    a_.mov(x86::rax, global(&callTop, 8));
    a_.cmp(x86::rax, global(&callstack, 8));
    a_.je(slow(pc));  // no active call: the generic form faults
    a_.sub(x86::rax, kFrameBytes);
    a_.mov(global(&callTop, 8), x86::rax);
    a_.mov(x86::ecx, x86::dword_ptr(x86::rax, kFrameRp));
    a_.mov(global(&rp, 4), x86::ecx);
    a_.mov(x86::rax, x86::qword_ptr(x86::rax, kFrameIp));
    a_.jmp(x86::qword_ptr(x86::rax, kTarget));
    return true;
  }

  // ---- Value stack --------------------------------------------------------
  bool push(Instruction* pc, const Arg& v) {
    if (!v.var && v.p->isSequence()) return false;
    a_.mov(x86::rax, global(&stackTop, 8));
    a_.cmp(x86::rax, global(&stackEnd, 8));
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
    a_.mov(global(&stackTop, 8), x86::rax);
    return true;
  }

  bool pop(Instruction* pc, const Arg& d) {
    a_.mov(x86::rax, global(&stackTop, 8));
    a_.cmp(x86::rax, global(&stack, 8));
    a_.je(slow(pc));  // empty: the generic form faults
    a_.mov(x86::ecx, x86::dword_ptr(x86::rax, kType - kValueBytes));
    a_.cmp(x86::ecx, T_SEQUENCE);
    a_.je(slow(pc));
    guardNotSequence(pc, d);
    copyScalar(field(d, 0, 0), x86::ptr(x86::rax, -kValueBytes));
    a_.sub(x86::rax, kValueBytes);
    a_.mov(global(&stackTop, 8), x86::rax);
    return true;
  }

  // ---- Sequences ---------------------------------------------------------
  // The elements of a sequence variable (after its guard) or immediate:
  // their address in rax, their count in edx.
  void elementsOf(const Arg& seq) {
    if (seq.var) {
      a_.mov(x86::rax, atomOf(seq));
      a_.mov(x86::edx, field(seq, kSize, 4));
    } else {
      a_.mov(x86::rax, reinterpret_cast<uint64_t>(seq.p->children));
      a_.mov(x86::edx, seq.p->size);
    }
  }
  // rax = the address of element ecx (1-based) of elementsOf's, or to
  // `fail` when it is out of range (unsigned: below 1 wraps to a large
  // number).
  void elementAt(Label fail) {
    a_.sub(x86::ecx, 1);
    a_.cmp(x86::ecx, x86::edx);
    a_.jae(fail);
    a_.lea(x86::rcx, x86::ptr(x86::rcx, x86::rcx, 1));
    a_.lea(x86::rax, x86::ptr(x86::rax, x86::rcx, 3));
  }

  // Leaves in rax the address of element `index` (1-based) of the sequence
  // `seq`, a scalar, or branches to the slow path (not a sequence, an index
  // that is not an integer in range, an element that is a sequence).
  bool element(Instruction* pc, const Arg& seq, const Arg& index) {
    if (!index.var && !index.isInt()) return false;
    if (!seq.var && !seq.p->isSequence()) return false;
    if (seq.var) guardKind(pc, seq, T_SEQUENCE);
    elementsOf(seq);
    if (index.var) {
      guardKind(pc, index, T_INTEGER);
      a_.mov(x86::ecx, intOf(index));
    } else {
      a_.mov(x86::ecx, index.p->iVal);
    }
    elementAt(slow(pc));
    a_.cmp(x86::dword_ptr(x86::rax, kType), T_SEQUENCE);
    a_.je(slow(pc));
    return true;
  }

  // movsi d, seq, index: a scalar element into a scalar d.
  bool movsi(Instruction* pc, const Arg& d, const Arg& seq, const Arg& index) {
    if (!element(pc, seq, index)) return false;
    guardNotSequence(pc, d);
    a_.mov(x86::ecx, x86::dword_ptr(x86::rax, kType));
    copyScalar(field(d, 0, 0), x86::ptr(x86::rax));
    return true;
  }

  // movdi d, val, index: a scalar val over a scalar element of d.
  bool movdi(Instruction* pc, const Arg& d, const Arg& val, const Arg& index) {
    if (!val.var && val.p->isSequence()) return false;
    if (!index.var && !index.isInt()) return false;
    if (val.var) guardNotSequence(pc, val);
    element(pc, d, index);
    if (!val.var) {
      storeImmScalar(x86::ptr(x86::rax), val.p);
    } else {
      a_.mov(x86::ecx, typeOf(val));
      copyScalar(x86::ptr(x86::rax), field(val, 0, 0));
    }
    return true;
  }

  bool movlen(Instruction* pc, const Arg& d, const Arg& o) {
    guardNotSequence(pc, d);
    if (!o.var) {
      a_.mov(intOf(d), o.p->isSequence() ? o.p->size : 0);
    } else {
      a_.xor_(x86::eax, x86::eax);
      a_.cmp(typeOf(o), T_SEQUENCE);
      a_.cmove(x86::eax, field(o, kSize, 4));
      a_.mov(intOf(d), x86::eax);
    }
    a_.mov(typeOf(d), T_INTEGER);
    return true;
  }
};

}  // namespace

bool emitProgram(CodeHolder& code, const Options& options) {
  Failed failed;
  code.setErrorHandler(&failed);
  x86::Assembler a(&code);
  Emitter(a, options).program();
  code.resetErrorHandler();
  return !failed.failed;
}

}  // namespace tal::native
