#pragma once
// The native tier's code generator: its state while it compiles the
// program, shared by its three parts:
//
//   program.cpp  the program's layout: the entry and exit, every routine's
//                generic forms, regions and their boundaries, the calls and
//                returns between routines, the lean form
//   regions.cpp  a region's state: which variables registers hold and of
//                which kind, guards and exits, loops, the value stack's top
//                and the pushes not yet stored, inlined routines
//   ops.cpp      one emitter per instruction, over operand locations (a
//                register holding the variable, the variable in memory, an
//                immediate), serving every region alike
//
// Layout of each routine: first its regions (the code that normally runs),
// then the generic form of every instruction (a call of the handler the
// interpreter runs, with the instruction itself), then the cold code. A
// region is a stretch of instructions that control enters only at its first
// (a leader: the routine's first instruction, an immediate jump target, the
// instruction after a jump, branch, return or end); its code starts with the
// machine entirely in memory and ends the same way. Inside it, variables
// live in registers behind kind guards; a guard that fails, or a case the
// inline code does not take, leaves through an exit (exits.h) to the
// generic form of that instruction, and the generic forms run on to the
// next leader. A computed jump or return lands on an instruction's
// canonical code: its region's entry for a leader, the code after a native
// call for the instruction after one, else its generic form.
//
// Kinds come from the kind analysis (engine/kindflow.h): a kind it proves
// needs no guard; where it leaves several open, the code speculates one
// (Options::speculate forces it, for tests) and guards it at its first use.
#include <asmjit/core.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/kindflow.h"
#include "engine/native/compiler.h"
#include "engine/native/exits.h"
#include "engine/native/guard.h"
#include "engine/native/masm.h"
#include "engine/native/native.h"
#include "engine/ops.h"
#include "machine/machine.h"

namespace tal::native {

using asmjit::Label;
using kinds::Shape;

class Gen {
 public:
  Gen(Machine& m, asmjit::CodeHolder& code, const Options& options, std::vector<CodeOffset>& offsets,
      std::vector<CodeMark>* marks, ExitTable& exits, bool far);
  bool program();

  // Operand j of the current instruction: a variable, with the shape the
  // analysis gives it there, or an immediate.
  struct Operand {
    bool var = false;
    int32_t index = -1;              // the variable
    const TalObject* imm = nullptr;  // the immediate
    Shape shape;
  };

 private:
  // ---- The program (program.cpp) ------------------------------------------
  Machine& mc_;
  Masm m_;
  const Options& options_;
  std::vector<CodeOffset>& offsets_;
  std::vector<CodeMark>* marks_;  // null: not asked for
  ExitTable& exits_;
  // The code's data, at its end: the addresses of the handlers (by
  // instruction, the guard's last), of the stops, of the restore routine
  // and of the exit table, each a label made at its first use.
  std::vector<Label> handlers_;
  Label stops_[kStopFns];
  Label restoreFn_, table_, start_;
  std::unique_ptr<kinds::KindFlow> flow_;  // null in the lean form
  bool lean_ = false;
  bool counting_ = false;  // the machine has a budget: every instruction counts
  Label exit_, exitStub_, codeStart_;
  std::vector<Label> entries_;  // per routine: its first instruction's canonical code
  // Per routine, per instruction: the label of its generic form (its
  // interrupt check and its count first), of the same after those (where
  // exits resume; the same label when it has neither), and of its Budget
  // stop (while counting): asmjit label ids, made at the first reference
  // (0: none yet), so that an instruction nothing jumps to costs none. A
  // label is bound where its routine's generic forms are emitted, so one
  // first asked for after that would never be: the labels of a routine
  // that others inline are all made before any routine is emitted, and a
  // late one fails the compilation (lateLabel_) rather than leave an
  // address unset.
  std::vector<std::vector<uint32_t>> generic_, afterCount_, budgetStop_;
  std::vector<uint8_t> emitted_;  // per routine: its generic forms are emitted
  bool lateLabel_ = false;
  Label genericLabel(int32_t routine, int32_t i);
  Label afterCountLabel(int32_t routine, int32_t i);
  Label budgetStopLabel(int32_t routine, int32_t i);
  Label labelOf(int32_t routine, uint32_t& id);
  // The current routine's: where control comes round (its start, the
  // targets of jumps back), checked for an interrupt; their stops' labels.
  std::vector<uint8_t> comesRound_;
  std::vector<Label> interruptStop_;
  std::vector<size_t> genericAt_;   // the current routine's: where each generic form starts
  std::vector<uint8_t> inlinable_;  // per routine: a leaf the regions copy into their calls
  // Exit records made here, with the labels their addresses come from.
  struct Fixup {
    size_t record;
    Label resume, continuation;
  };
  std::vector<Fixup> fixups_;
  struct ExitLabel {
    Label stub;
    int32_t number;
  };
  std::vector<ExitLabel> exitStubs_;  // per-exit pieces: the exit's number into a register, to the stub

  // The routine being emitted.
  int32_t r_ = 0;
  const Routine* rt_ = nullptr;
  std::vector<uint8_t> leader_;
  std::vector<Label> regionEntry_;  // per instruction: the entry of the region it leads
  std::vector<Label> canonical_;    // per instruction: its canonical code, when not its generic form

  void routine(int32_t r);
  void genericForms();
  void genericForm(int32_t i);
  bool decideInlinable(int32_t r) const;
  void finish();

  static Mem state(int32_t offset) { return Mem{Masm::machineBase(), offset}; }
  Mem varSlot(int32_t var, int32_t field) const;
  int32_t varOf(const TalObject* p) const;
  // A label of the code's data for the address p, made at its first use.
  Label dataLabel(Label& l, const void* p);
  Label handlerEntry(InstructionId id);
  Label stopEntry(StopFn s);
  void embedData();
  // Code of instruction i of the current routine (-1: of the routine) from
  // here on, for the map of the code (Options::pieces).
  void mark(int32_t i) {
    if (marks_) marks_->push_back({r_, i, m_.offset()});
  }

  // ---- A region (regions.cpp) -----------------------------------------------
  struct Value {
    int32_t var = -1;
    uint8_t kind = 0;        // T_INTEGER or T_ATOM when known (guarded or proven); T_SEQUENCE
    Reg reg;                 // the payload, for a scalar
    bool dirty = false;      // the register is newer than memory
    bool memKind = false;    // memory's kind field says `kind`
    bool noStorage = false;  // memory's slot owns no sequence storage
    Reg elems, length;       // a sequence held across a loop: its storage and length
    int32_t inRange = 0;     // with the length held: elements 1 to inRange are known there
    uint32_t used = 0;
  };
  struct Pending {
    uint8_t kind;
    Reg reg;  // invalid: the constant
    uint64_t bits;
  };
  // Where the code stands: the routine and instruction it is at, inlined
  // into a call or not.
  struct Where {
    int32_t routine;
    int32_t i;
    const Instruction* call = nullptr;  // the call it is inlined at
    int32_t caller = 0;
  };
  struct Region {
    std::deque<Value> values;  // references stay valid as values are added
    Reg top;                   // the value stack's top, when held
    bool topDirty = false;
    std::vector<Pending> pushes;
    // Free slots known above the stack's top, the pushes pending counted as
    // taken: a push needs one, checked at the push itself, so that a stack
    // that must grow grows there (in the generic form), as in the loop.
    int32_t room = 0;
    int32_t rvVar = -1;  // the result register, when the code knows it is this variable
    bool rvChecked = false;
    uint32_t stamp = 0;
    // A loop: the state its body starts from, and where the body starts.
    bool loop = false;
    Label body;
    std::deque<Value> bodyValues;
    Reg bodyTop;
    int32_t bodyRoom = 0;
    int32_t bodyRv = -1;
    // A loop holding inlined calls: the call stack's room for their frame,
    // checked once before its body (nothing in the body moves the call
    // stack's top or its end).
    bool frameRoom = false;
    int32_t start = 0, end = 0, loopEnd = 0;  // the region's instructions; its loop's, when it is one
    // After a comparison, the branch it decides: the relation's flags are
    // live when `fused` names the next instruction.
    int32_t fusedAt = -1;
    int32_t fusedRoutine = -1;
    Cond fusedCond = Cond::EQ;
    std::vector<Reg> temps;  // taken by the current instruction only
  };
  Region g_;
  Where at_;
  bool preloading_ = false;  // exits resume before the instruction's count

  const Instruction& instructionAt(const Where& w) const { return mc_.routines[w.routine].code[w.i]; }
  const kinds::Point& pointAt(const Where& w) const { return flow_->at(w.routine, w.i); }

  void region(int32_t s, int32_t e);
  bool regionStep(const Where& w);
  int32_t loopEnd(int32_t s, int32_t e) const;
  bool callsOut(int32_t i);
  void preload(int32_t s, int32_t e);

  // Kinds.
  struct Expect {
    uint8_t kind;  // T_INTEGER, T_ATOM, T_SEQUENCE
    bool proven;
  };
  Expect expect(int32_t var, Shape s) const;
  uint8_t seenMost(int32_t routine, int32_t var, uint8_t allowed) const;
  mutable std::unordered_map<int64_t, std::array<int32_t, 4>> votes_;

  // Values.
  Value* find(int32_t var);
  Value& track(int32_t var);
  bool taken(Reg r) const;
  Reg allocate(bool fp);
  static constexpr int32_t kNotSeen = 1000, kNotRead = 1001;
  int32_t nextUse(int32_t var) const;
  void holdStorage(int32_t var);
  bool knownSequence(int32_t var);  // the code knows its slot holds a sequence
  // A general register for the current instruction's own use.
  Reg temp();
  Reg allocateGp() { return allocate(false); }
  void spill(Value& v);
  void forget(Value& v);
  // The variable's payload in a register of kind `kind`, guarded unless
  // known; null when the code knows it holds another kind.
  Value* load(int32_t var, uint8_t kind, bool proven);
  // The variable about to receive a scalar of `kind`: its slot must own no
  // storage (guarded unless known).
  void prepareWrite(int32_t var, bool proven);
  // The variable receiving a new value of `kind`: its register (a fresh
  // one, or `share`: another's, which it shares until one of them changes).
  Value& define(int32_t var, uint8_t kind, Reg share = Reg{});
  void alias(int32_t d, Reg r, uint8_t kind);
  bool shared(Reg r, int32_t var) const;
  // The variable's register, about to change in place.
  Reg writable(int32_t var);
  bool unshare(int32_t var);
  void keepPushesFrom(Reg r);
  void emitStore(const Value& v);
  void writeBack(Value& v);
  void writeBackAll();
  void forgetAll();

  // The value stack.
  Reg top();
  void storePushes();
  void writeBackTop();
  // Room for one more push, or to `fail`.
  static constexpr int32_t kRoomAtOnce = 4;  // the pushes one check of the stack's room covers
  void needRoom();

  // Exits. An exit describes the registers as they are when it is made:
  // make it at the guard that takes it, after whatever the instruction has
  // loaded or spilled on the way.
  // `resume`, when given: where the exit goes on instead of the
  // instruction's generic form (one of its stops).
  Label exitHere();
  Label exitAt(const Where& w, Label resume = Label());
  // The current instruction's count (while counting): its Budget stop
  // when none is left, through an exit as before it.
  void countPoint();
  // The interrupt check before the current instruction, through an exit
  // as before it to its stop.
  void interruptPoint();
  ExitRecord recordHere(const Where& w) const;

  // Leaving the region for a leader: to its entry, or for a loop's back
  // edge, into the body with the registers as they are.
  bool bareEdge(int32_t target) const;
  Label edgeLabel(int32_t target);
  void branchTo(int32_t target, bool conditional, Cond c);
  void branchToD(int32_t target, uint8_t mask, Reg a, Reg b);
  void jumpTo(int32_t target);
  bool fitsBody() const;
  void toBody();

  // ---- The instructions (ops.cpp) ------------------------------------------
  // Each emits one instruction inside a region; false: the region ends here
  // (nothing falls through).
  bool emit();
  bool runsInline() const;
  // The handler in place: everything written back, the handler called,
  // nothing held after it.
  bool callOut();
  bool leaveToGeneric();
  bool emitMov();
  bool emitArith(InstructionId id);
  bool emitDivision(bool quotient);
  bool emitSqrt();
  bool emitMovsi();
  bool emitMovdi();
  bool emitMovlen();
  bool emitSetrv();
  bool emitCompare(InstructionId id);
  bool emitCjmp();
  bool emitJmp();
  bool emitCall();
  bool emitRet();
  bool emitPush();
  bool emitPop();
  bool inlineCall(int32_t callee);

  Operand operand(int j) const;
  Expect expectOf(const Operand& o) const;
  // The operand's variable loaded with the kind known or expected (null
  // for a sequence).
  Value* loadOperand(const Operand& o);
  // An operand's value as a double: its own register, or `scratch`.
  Reg atomOf(const Operand& o, Reg scratch);
  // The element `index` (1-based) of the sequence operand in scratchGp(0):
  // its address, checked for range; guards on the way.
  Mem elementOf(const Operand& seq, const Operand& index);
  // The sequence at src copied into the sequence at dst in place, as a copy
  // does when every element of both is a scalar and dst has the capacity:
  // checked first (else `fail`), then copied.
  void copyFlat(Mem dst, Mem src, Shape dstShape, Shape srcShape);

  // Calls and returns between routines (program.cpp).
  void nativeCallTo(int32_t routine, const Instruction* pc, Label fail);
  void returnFromRoutine(Label fail);
};

}  // namespace tal::native
