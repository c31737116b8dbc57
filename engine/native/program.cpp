// The program's layout: the entry and exit, each routine's regions and
// generic forms, calls and returns between routines, the lean form (gen.h).
#include <algorithm>

#include "engine/native/gen.h"
#include "engine/native/guard.h"
#include "machine/calstack.h"
#include "machine/instruct.h"
#include "machine/vars.h"

namespace tal::native {

namespace {

constexpr int32_t kTarget = offsetof(Instruction, target);
constexpr int32_t kFrameIp = offsetof(CallStack, ipv);
constexpr int32_t kFrameRp = offsetof(CallStack, rpv);
constexpr int32_t kFrameBytes = sizeof(CallStack);

InstructionId idOf(const Instruction& in) {
  return opcodes[in.opcode].instruction;
}

}  // namespace

Gen::Gen(Machine& m, asmjit::CodeHolder& code, const Options& options, std::vector<CodeOffset>& offsets,
         std::vector<CodeMark>* marks, ExitTable& exits, bool far)
    : mc_(m),
      m_(code, m.budget != kNoBudget, far),
      options_(options),
      offsets_(offsets),
      marks_(marks),
      exits_(exits),
      counting_(m.budget != kNoBudget) {}

Label Gen::dataLabel(Label& l, const void* p) {
  if (!l.isValid()) {
    l = m_.newLabel();
    m_.dataAddress(l, p);
  }
  return l;
}

Label Gen::handlerEntry(InstructionId id) {
  return dataLabel(handlers_[id], reinterpret_cast<const void*>(guardedHandlers[id]));
}

Label Gen::stopEntry(StopFn s) {
  return dataLabel(stops_[s], reinterpret_cast<const void*>(guardedStops[s]));
}

// The addresses the code calls through and reads, after all the code (in the
// last routine's last piece of the map).
void Gen::embedData() {
  for (size_t k = 0; k < handlers_.size(); ++k)
    if (handlers_[k].isValid())
      m_.embedAddress(handlers_[k], reinterpret_cast<const void*>(guardedHandlers[k]));
  for (size_t k = 0; k < kStopFns; ++k)
    if (stops_[k].isValid()) m_.embedAddress(stops_[k], reinterpret_cast<const void*>(guardedStops[k]));
  if (restoreFn_.isValid()) m_.embedAddress(restoreFn_, reinterpret_cast<const void*>(&restoreExit));
  if (table_.isValid()) m_.embedAddress(table_, &exits_);
}

Mem Gen::varSlot(int32_t var, int32_t field) const {
  return Mem{Masm::varsBase(), var * kValueBytes + field};
}

Label Gen::labelOf(int32_t routine, uint32_t& id) {
  if (!id) {
    if (emitted_[static_cast<size_t>(routine)]) lateLabel_ = true;
    id = m_.newLabel().id();
  }
  return Label(id);
}

Label Gen::genericLabel(int32_t routine, int32_t i) {
  return labelOf(routine, generic_[static_cast<size_t>(routine)][static_cast<size_t>(i)]);
}

Label Gen::afterCountLabel(int32_t routine, int32_t i) {
  return labelOf(routine, afterCount_[static_cast<size_t>(routine)][static_cast<size_t>(i)]);
}

Label Gen::budgetStopLabel(int32_t routine, int32_t i) {
  return labelOf(routine, budgetStop_[static_cast<size_t>(routine)][static_cast<size_t>(i)]);
}

int32_t Gen::varOf(const TalObject* p) const {
  return p && mc_.nvars > 0 && p >= mc_.vars && p < mc_.vars + mc_.nvars ? static_cast<int32_t>(p - mc_.vars)
                                                                         : -1;
}

bool Gen::program() {
  int64_t total = 0;
  for (int32_t r = 0; r < mc_.nroutines; ++r) total += mc_.routines[r].count;
  lean_ = total > kLeanAbove;
  // Variables are reached at 32-bit displacements from their base.
  if (static_cast<int64_t>(mc_.nvars) * kValueBytes > INT32_MAX - 64) return false;
  if (!lean_) flow_ = std::make_unique<kinds::KindFlow>(mc_.routines, mc_.nroutines, mc_.vars, mc_.nvars);
  exits_.records.clear();
  handlers_.assign(I_COUNT + 1, Label());
  exit_ = m_.newLabel();
  exitStub_ = m_.newLabel();
  start_ = m_.newLabel();
  r_ = -1;
  mark(-1);
  m_.entry(start_, exit_);
  m_.exitStub(exitStub_, dataLabel(restoreFn_, reinterpret_cast<const void*>(&restoreExit)),
              dataLabel(table_, &exits_), start_, exit_);
  entries_.resize(static_cast<size_t>(mc_.nroutines));
  generic_.resize(static_cast<size_t>(mc_.nroutines));
  afterCount_.resize(static_cast<size_t>(mc_.nroutines));
  budgetStop_.resize(static_cast<size_t>(counting_ ? mc_.nroutines : 0));
  inlinable_.assign(static_cast<size_t>(mc_.nroutines), 0);
  emitted_.assign(static_cast<size_t>(mc_.nroutines), 0);
  lateLabel_ = false;
  for (int32_t r = 0; r < mc_.nroutines; ++r) {
    entries_[static_cast<size_t>(r)] = m_.newLabel();
    auto n = static_cast<size_t>(mc_.routines[r].count) + 1;
    generic_[static_cast<size_t>(r)].assign(n, 0);
    afterCount_[static_cast<size_t>(r)].assign(n, 0);
    if (counting_) budgetStop_[static_cast<size_t>(r)].assign(n, 0);
  }
  for (int32_t r = 0; r < mc_.nroutines; ++r) {
    inlinable_[static_cast<size_t>(r)] = decideInlinable(r);
    if (!inlinable_[static_cast<size_t>(r)]) continue;
    // Where an exit inside a copy of it resumes, whichever routine the
    // copy is in and whenever that is emitted.
    for (int32_t i = 0; i <= mc_.routines[r].count; ++i) {
      genericLabel(r, i);
      afterCountLabel(r, i);
      if (counting_ && i < mc_.routines[r].count) budgetStopLabel(r, i);
    }
  }
  for (int32_t r = 0; r < mc_.nroutines; ++r) {
    routine(r);
    emitted_[static_cast<size_t>(r)] = 1;
    if (m_.failed() || lateLabel_) return false;
    for (int32_t i = 0; i <= rt_->count; ++i) {
      Label l = canonical_[static_cast<size_t>(i)];
      offsets_.push_back(
          {rt_->code + i, l.isValid() ? m_.labelOffset(l) : genericAt_[static_cast<size_t>(i)]});
    }
  }
  embedData();
  if (m_.failed()) return false;
  for (const Fixup& f : fixups_) {
    ExitRecord& x = exits_.records[f.record];
    x.resumeOffset = m_.labelOffset(f.resume);
    if (f.continuation.isValid()) x.continueOffset = m_.labelOffset(f.continuation);
  }
  return true;
}

// A leaf the regions copy into their calls: straight-line code of
// instructions that run inline, ending in its one return; small.
bool Gen::decideInlinable(int32_t r) const {
  if (lean_ || !flow_->analysed(r)) return false;
  const Routine& rt = mc_.routines[r];
  if (rt.count < 1 || rt.count > 24 || idOf(rt.code[rt.count - 1]) != I_RET) return false;
  for (int32_t i = 0; i + 1 < rt.count; ++i) {
    const InstructionInfo& info = instructions[idOf(rt.code[i])];
    if (info.flow != Flow::NEXT || info.native != NativeForm::RUN) return false;
  }
  return true;
}

void Gen::routine(int32_t r) {
  r_ = r;
  rt_ = &mc_.routines[r];
  int32_t count = rt_->count;
  auto n = static_cast<size_t>(count) + 1;
  leader_.assign(n, 0);
  regionEntry_.assign(n, Label());
  canonical_.assign(n, Label());
  comesRound_.assign(n, 0);
  interruptStop_.assign(n, Label());
  leader_[0] = comesRound_[0] = 1;
  for (int32_t i = 0; i < count; ++i) {
    const Instruction& in = rt_->code[i];
    Flow f = instructions[idOf(in)].flow;
    if ((f == Flow::JUMP || f == Flow::BRANCH) && in.jump) {
      auto t = static_cast<size_t>(in.jump - rt_->code);
      leader_[t] = 1;
      if (t <= static_cast<size_t>(i)) comesRound_[t] = 1;
    }
    // After a branch the code goes on (only the fall-through reaches it,
    // unless it is a target); after a jump, return or end it starts anew.
    if (f == Flow::JUMP || f == Flow::RET || f == Flow::STOP) leader_[static_cast<size_t>(i) + 1] = 1;
  }
  // The regions: every stretch from a leader to the next; in the lean form
  // only the control flow, each instruction its own.
  for (int32_t s = 0; s < count;) {
    int32_t e = s + 1;
    if (lean_) {
      Flow f = instructions[idOf(rt_->code[s])].flow;
      if (f != Flow::JUMP && f != Flow::BRANCH && f != Flow::CALL && f != Flow::RET) {
        s = e;
        continue;
      }
    } else {
      while (e < count && !leader_[static_cast<size_t>(e)]) ++e;
    }
    regionEntry_[static_cast<size_t>(s)] = m_.newLabel();
    canonical_[static_cast<size_t>(s)] = regionEntry_[static_cast<size_t>(s)];
    s = e;
  }
  mark(-1);
  m_.bind(entries_[static_cast<size_t>(r)]);
  // A routine whose first instruction has no region starts in its generic form.
  if (!regionEntry_[0].isValid()) m_.jump(genericLabel(r, 0));
  for (int32_t s = 0; s < count; ++s) {
    if (!regionEntry_[static_cast<size_t>(s)].isValid()) continue;
    int32_t e = s + 1;
    while (e < count && !regionEntry_[static_cast<size_t>(e)].isValid() && !lean_) ++e;
    if (lean_) e = s + 1;
    region(s, e);
  }
  genericForms();
  mark(-1);
  m_.flushLater();
  for (const ExitLabel& x : exitStubs_) {
    m_.bind(x.stub);
    m_.jumpStub(exitStub_, x.number);
  }
  exitStubs_.clear();
}

void Gen::genericForms() {
  genericAt_.assign(static_cast<size_t>(rt_->count) + 1, 0);
  for (int32_t i = 0; i <= rt_->count; ++i) {
    mark(i);
    genericAt_[static_cast<size_t>(i)] = m_.offset();
    if (uint32_t id = generic_[static_cast<size_t>(r_)][static_cast<size_t>(i)]) m_.bind(Label(id));
    const Instruction* pc = rt_->code + i;
    // Where control comes round, an interrupt asked stops the program
    // before the instruction; with a budget, every instruction but the
    // guard counts, and none left stops it there.
    if (comesRound_[static_cast<size_t>(i)]) {
      Label& stop = interruptStop_[static_cast<size_t>(i)];
      if (!stop.isValid()) stop = m_.newLabel();
      m_.checkInterrupt(stop);
      m_.later([this, stop, pc] {
        m_.bind(stop);
        m_.callHandler(stopEntry(kInterruptStop), reinterpret_cast<uint64_t>(pc));
        m_.jump(exit_);
      });
    }
    if (counting_ && i < rt_->count) {
      Label stop = budgetStopLabel(r_, i);
      m_.countDown(stop);
      m_.later([this, stop, pc] {
        m_.bind(stop);
        m_.zeroCounter();  // none left, not one less than none
        m_.callHandler(stopEntry(kBudgetStop), reinterpret_cast<uint64_t>(pc));
        m_.jump(exit_);
      });
    }
    if (uint32_t id = afterCount_[static_cast<size_t>(r_)][static_cast<size_t>(i)]) m_.bind(Label(id));
    genericForm(i);
  }
}

// The handler under its guard, with the instruction: an ordinary handler
// gives the next instruction; control flow continues at the code of the
// one it gives, by the native call protocol for calls and returns.
void Gen::genericForm(int32_t i) {
  const Instruction* pc = rt_->code + i;
  bool guardRow = i == rt_->count;
  InstructionId id = guardRow ? I_NONE : idOf(*pc);
  m_.callHandler(handlerEntry(id), reinterpret_cast<uint64_t>(pc));
  Reg res = Masm::result(), t = Masm::scratchGp(1);
  m_.testP(res);
  m_.jumpIf(Cond::EQ, exit_);
  Flow f = guardRow ? Flow::STOP : instructions[id].flow;
  auto onward = [&] {
    Label next = canonical_[static_cast<size_t>(i) + 1];
    if (next.isValid()) m_.jump(next);
  };
  // The frames' bytes now: (frame index + 1) after a call, the frame index
  // after a return (kNativeDepth's rule).
  auto depth = [&] {
    m_.loadP(t, state(kMachineCallTop));
    m_.loadP(Masm::scratchGp(2), state(kMachineCallstack));
    m_.subP(t, Masm::scratchGp(2));
    m_.cmpImmP(t, kNativeDepth * kFrameBytes);
  };
  Label jumpOnly;
  switch (f) {
    case Flow::NEXT:
      onward();
      return;
    case Flow::STOP:
      m_.jump(exit_);
      return;
    case Flow::JUMP:
    case Flow::BRANCH:
      m_.jumpIndirect(Mem{res, kTarget});
      return;
    case Flow::CALL: {
      jumpOnly = m_.newLabel();
      depth();
      m_.jumpIf(Cond::GT, jumpOnly);
      m_.nativeCallIndirect(Mem{res, kTarget});
      Label next = canonical_[static_cast<size_t>(i) + 1];
      m_.jump(next.isValid() ? next : genericLabel(r_, i + 1));
      break;
    }
    case Flow::RET:
      jumpOnly = m_.newLabel();
      depth();
      m_.jumpIf(Cond::GE, jumpOnly);
      m_.nativeReturn();
      break;
  }
  m_.bind(jumpOnly);
  m_.jumpIndirect(Mem{res, kTarget});
}

// ---- Calls and returns between routines ----------------------------------

// The frame as enter() makes it, then the routine's code: by a native call
// when the frame's index is below kNativeDepth, else by a jump (its return
// then comes back through the next instruction's code address). A full call
// stack takes `fail`, the generic form, which grows it or faults.
// One compare decides both: below the machine's callNative the frame fits
// and is entered natively; at or above it, out of line, a full stack or a
// deep frame.
void Gen::nativeCallTo(int32_t routine, const Instruction* pc, Label fail) {
  Reg f = Masm::scratchGp(0);
  Label entry = entries_[static_cast<size_t>(routine)], other = m_.newLabel();
  auto frame = [this, f, pc, routine, caller = r_] {
    Reg t = Masm::scratchGp(1);
    m_.storeImmP(Mem{f, kFrameIp}, reinterpret_cast<uint64_t>(pc + 1));
    m_.storeImmI(Mem{f, kFrameRp}, caller);
    m_.leaP(t, Mem{f, kFrameBytes});
    m_.storeP(state(kMachineCallTop), t);
    m_.storeImmI(state(kMachineRp), routine);
  };
  m_.loadP(f, state(kMachineCallTop));
  m_.cmpRegMemP(f, state(kMachineCallNative));
  m_.jumpIf(Cond::ABOVE_EQ, other);
  frame();
  m_.nativeCall(entry);
  m_.later([this, f, fail, other, entry, frame] {
    m_.bind(other);
    m_.cmpRegMemP(f, state(kMachineCallEnd));
    m_.jumpIf(Cond::EQ, fail);
    frame();
    m_.jump(entry);
  });
}

// ret: the frame popped, rp the caller's, then a native return or a jump
// through the code address of the instruction the frame names. No active
// call takes `fail`, the generic form, which faults.
void Gen::returnFromRoutine(Label fail) {
  Reg f = Masm::scratchGp(0), t = Masm::scratchGp(1);
  m_.loadP(f, state(kMachineCallTop));
  m_.cmpRegMemP(f, state(kMachineCallstack));
  m_.jumpIf(Cond::EQ, fail);
  m_.addImmP(f, -kFrameBytes);
  m_.storeP(state(kMachineCallTop), f);
  m_.loadI(t, Mem{f, kFrameRp});
  m_.storeI(state(kMachineRp), t);
  // The frame lies below callEnd: below callNative it was entered natively.
  m_.cmpRegMemP(f, state(kMachineCallNative));
  Label jumpOnly = m_.newLabel();
  m_.jumpIf(Cond::ABOVE_EQ, jumpOnly);
  m_.nativeReturn();
  m_.bind(jumpOnly);
  m_.loadP(f, Mem{f, kFrameIp});
  m_.jumpIndirect(Mem{f, kTarget});
}

bool emitProgram(Machine& m, asmjit::CodeHolder& code, const Options& options,
                 std::vector<CodeOffset>& offsets, std::vector<CodeMark>* marks, ExitTable& exits, bool far) {
  Gen g(m, code, options, offsets, marks, exits, far);
  return g.program();
}

}  // namespace tal::native
