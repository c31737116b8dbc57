// The program as a whole: the entry and exit, each routine instruction by
// instruction (runs, fast paths, generic forms, slow paths), and the control flow.
#include "engine/native/compiler.h"

#include <iterator>

#include "engine/interp.h"
#include "engine/native/emitter.h"
#include "engine/native/guard.h"

namespace tal::native {

namespace {

struct Failed : ErrorHandler {
  bool failed = false;
  void handleError(Error, const char*, BaseEmitter*) override { failed = true; }
};

}  // namespace

void Emitter::program() {
  int64_t total = 0;
  for (int32_t r = 0; r < m_.nroutines; ++r) total += m_.routines[r].count;
  lean_ = total > kLeanAbove;
  counting_ = m_.budget != kNoBudget;
  exit_ = a_.newLabel();
  if (marks_) marks_->push_back({-1, -1, a_.offset()});
  prologue();
  entries_.resize(static_cast<size_t>(m_.nroutines));
  for (auto& e : entries_) e = a_.newLabel();
  for (int32_t r = 0; r < m_.nroutines; ++r) routine(r);
  emitCallTable();
}

void Emitter::emitCallTable() {
  a_.align(AlignMode::kData, 8);
  for (size_t k = 0; k < std::size(calls_); ++k) {
    if (!calls_[k].isValid()) continue;
    a_.bind(calls_[k]);
    auto fn = k <= I_COUNT ? reinterpret_cast<uint64_t>(guardedHandlers[k])
                           : reinterpret_cast<uint64_t>(guardedStops[k - I_COUNT - 1]);
    a_.embedUInt64(fn);
  }
}

Label Emitter::nextLabel(int32_t i) {
  if (i + 1 < copyEnd_) return copyEntryAt(i + 1);
  return labelAt(i + 1);
}

void Emitter::prologue() {
  // entry(machine, target): the C++ caller's frame stays below ours.
  const x86::Gp saved[] = {x86::rbx, x86::rbp, x86::r12, x86::r13, x86::r14, x86::r15};
  for (const x86::Gp& r : saved) a_.push(r);
  a_.sub(x86::rsp, 8);  // calls into C++ see a 16-byte aligned stack
  a_.mov(kMachine, x86::rdi);
  a_.mov(kVars, state(kMachineVars, 8));
  if (counting_) a_.mov(x86::gpq(kCounter), state(kMachineStepsLeft, 8));
  a_.jmp(x86::rsi);
  a_.bind(exit_);
  if (counting_) a_.mov(state(kMachineStepsLeft, 8), x86::gpq(kCounter));
  a_.add(x86::rsp, 8);
  for (auto r = std::rbegin(saved); r != std::rend(saved); ++r) a_.pop(*r);
  a_.ret();
}

void Emitter::generic(Instruction* pc) {
  InstructionId h = opcodes[pc->opcode].instruction;
  a_.mov(x86::rdi, kMachine);
  a_.mov(x86::rsi, reinterpret_cast<uint64_t>(pc));
  a_.call(x86::qword_ptr(handlerEntry(h)));
  if (ends(h)) {
    a_.jmp(exit_);
    return;
  }
  a_.test(x86::rax, x86::rax);
  a_.jz(exit_);
  if (isControl(h)) a_.jmp(x86::qword_ptr(x86::rax, kTarget));
}

Label Emitter::slow(Instruction* pc) {
  if (!slow_.empty() && slow_.back().pc == pc) return slow_.back().at;
  InstructionId h = opcodes[pc->opcode].instruction;
  Slow s{a_.newLabel(), pc, Label()};
  if (!isControl(h) && !ends(h)) s.resume = nextLabel(static_cast<int32_t>(pc - rt_->code));
  slow_.push_back(s);
  return s.at;
}

void Emitter::emitSlowPaths() {
  for (const Slow& s : slow_) {
    a_.bind(s.at);
    mark(static_cast<int32_t>(s.pc - rt_->code));
    generic(s.pc);
    if (s.resume.isValid()) a_.jmp(s.resume);
  }
  slow_.clear();
}

void Emitter::routine(int32_t r) {
  routine_ = r;
  rt_ = &m_.routines[r];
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
  // Where control comes round (checkInterrupt): the routine's start and
  // the targets of jumps back.
  std::vector<uint8_t> comesRound(static_cast<size_t>(count) + 1, 0);
  comesRound[0] = 1;
  for (int32_t i = 0; i < count; ++i) {
    Instruction& in = rt_->code[i];
    InstructionId h = opcodes[in.opcode].instruction;
    if ((h == I_JMP || h == I_CJMP) && in.jump) {
      auto t = static_cast<int32_t>(in.jump - rt_->code);
      labelAt(t);
      starts_[static_cast<size_t>(t)] = 1;
      if (t <= i) comesRound[static_cast<size_t>(t)] = 1;
    }
    if (h == I_CALL) starts_[static_cast<size_t>(i) + 1] = 1;
  }
  std::vector<std::pair<int32_t, int32_t>> runs;
  copyEnd_ = -1;
  for (int32_t i = 0; i <= count;) {
    Instruction* pc = rt_->code + i;
    if (labels_[static_cast<size_t>(i)].isValid()) a_.bind(labels_[static_cast<size_t>(i)]);
    offsets_.push_back({pc, a_.offset()});
    mark(i);
    if (comesRound[static_cast<size_t>(i)]) checkInterrupt(pc);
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
      if (i > s) offsets_.push_back({pc, a_.offset()});
      mark(i);
      plain(pc, copyAt(i));
    }
    a_.jmp(labelAt(e));
    emitSlowPaths();
  }
  copyEnd_ = -1;
  emitExits();
}

void Emitter::plain(Instruction* pc, Label afterCount) {
  count(pc);
  if (afterCount.isValid()) a_.bind(afterCount);
  if (pc->opcode == kGuardOpcode || !fast(pc)) generic(pc);
}

void Emitter::count(Instruction* pc) {
  if (!counting_ || pc->opcode == kGuardOpcode) return;
  a_.sub(x86::gpq(kCounter), 1);
  a_.jb(exitTo(stopBefore(pc, kBudgetStop)));  // none was left: the registers as before pc
}

void Emitter::checkInterrupt(Instruction* pc) {
  a_.cmp(state(kMachineInterrupted, 1), 0);
  a_.jne(exitTo(stopBefore(pc, kInterruptStop)));
}

Label Emitter::stopBefore(Instruction* pc, StopFn fn) {
  if (!stops_.empty() && stops_.back().pc == pc && stops_.back().fn == fn) return stops_.back().at;
  stops_.push_back({a_.newLabel(), pc, fn});
  return stops_.back().at;
}

bool Emitter::cjmp(Instruction* pc, const Arg& c) {
  if (!pc->jump) return false;  // a label in a variable, or a bad one
  Label target = labelAt(static_cast<int32_t>(pc->jump - rt_->code));
  if (!c.var) {
    if (jumpCondition(c.p)) a_.jmp(target);
    return true;
  }
  jumpIfTrue(c, target, nextLabel(static_cast<int32_t>(pc - rt_->code)));
  return true;
}

void Emitter::jumpIfTrue(const Arg& c, Label t, Label f) {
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

void Emitter::jumpIfAtomTrue(const x86::Xmm& x, Label t) {
  a_.xorpd(x86::xmm1, x86::xmm1);
  a_.ucomisd(x, x86::xmm1);
  a_.jne(t);
  a_.jp(t);
}

bool Emitter::call(Instruction* pc) {
  if (!pc->jump) return false;
  a_.mov(x86::rax, state(kMachineCallTop, 8));
  a_.cmp(x86::rax, state(kMachineCallEnd, 8));
  a_.je(slow(pc));
  a_.mov(x86::rcx, reinterpret_cast<uint64_t>(pc + 1));
  a_.mov(x86::qword_ptr(x86::rax, kFrameIp), x86::rcx);
  // The code of a routine runs only while rp names it.
  a_.mov(x86::dword_ptr(x86::rax, kFrameRp), routine_);
  a_.add(x86::rax, kFrameBytes);
  a_.mov(state(kMachineCallTop, 8), x86::rax);
  a_.mov(state(kMachineRp, 4), pc->routine);
  a_.jmp(entries_[static_cast<size_t>(pc->routine)]);
  return true;
}

bool Emitter::ret(Instruction* pc) {
  a_.mov(x86::rax, state(kMachineCallTop, 8));
  a_.cmp(x86::rax, state(kMachineCallstack, 8));
  a_.je(slow(pc));  // no active call: the generic form faults
  a_.sub(x86::rax, kFrameBytes);
  a_.mov(state(kMachineCallTop, 8), x86::rax);
  a_.mov(x86::ecx, x86::dword_ptr(x86::rax, kFrameRp));
  a_.mov(state(kMachineRp, 4), x86::ecx);
  a_.mov(x86::rax, x86::qword_ptr(x86::rax, kFrameIp));
  a_.jmp(x86::qword_ptr(x86::rax, kTarget));
  return true;
}

bool emitProgram(Machine& m, CodeHolder& code, const Options& options, std::vector<CodeOffset>& offsets,
                 std::vector<CodeMark>* marks) {
  Failed failed;
  code.setErrorHandler(&failed);
  x86::Assembler a(&code);
  Emitter(m, a, options, offsets, marks).program();
  code.resetErrorHandler();
  return !failed.failed;
}

}  // namespace tal::native
