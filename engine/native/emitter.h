#pragma once
// The emitter of native code: its state while it compiles a routine, and
// the operands, addresses and labels that all its parts share.
#include <asmjit/x86.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/native/compiler.h"
#include "engine/native/guard.h"
#include "engine/native/native.h"
#include "engine/ops.h"
#include "machine/instruct.h"
#include "machine/machine.h"
#include "machine/vars.h"

namespace tal::native {

using namespace asmjit;

inline constexpr int kTarget = offsetof(Instruction, target);
inline constexpr int kFrameIp = offsetof(CallStack, ipv);
inline constexpr int kFrameRp = offsetof(CallStack, rpv);
inline constexpr int kFrameBytes = sizeof(CallStack);

inline const x86::Gp kVars = x86::rbx;
inline const x86::Gp kMachine = x86::r12;

inline uint64_t doubleBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// The 8 payload bytes a scalar immediate is stored as: an atom's double, or
// an integer's 4 bytes and 4 zero bytes. Only the bytes the kind defines are
// read: the rest of an integer's payload is no part of its value, may never
// have been written, and must not decide the code.
inline uint64_t payloadBits(const TalObject* v) {
  return v->isInteger() ? uint64_t{static_cast<uint32_t>(v->integer())} : doubleBits(v->atom());
}

// One operand as the code sees it: a variable (addressed from rbx) or an
// immediate, whose value never changes and so is known here.
struct Arg {
  const TalObject* p;
  bool var;
  int32_t disp;  // of the variable from vars
  bool isInt() const { return !var && p->kind() == T_INTEGER; }
  bool isAtom() const { return !var && p->kind() == T_ATOM; }
};

class Emitter {
 public:
  Emitter(Machine& m, x86::Assembler& a, const Options& options, std::vector<CodeOffset>& offsets,
          std::vector<CodeMark>* marks)
      : m_(m), a_(a), options_(options), offsets_(offsets), marks_(marks) {}

  void program();

 private:
  Machine& m_;
  x86::Assembler& a_;
  const Options& options_;
  std::vector<CodeOffset>& offsets_;
  std::vector<CodeMark>* marks_;  // null: not asked for
  // Code of instruction i of the current routine (-1: of the routine) from here on.
  void mark(int32_t i) {
    if (marks_) marks_->push_back({routine_, i, a_.offset()});
  }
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
  bool lean_ = false;  // more than kLeanAbove instructions (compiler.h)
  Routine* rt_ = nullptr;

  // ---- Addresses -------------------------------------------------------
  // A value field of a variable.
  static x86::Mem field(const Arg& o, int off, uint32_t size) { return x86::Mem(kVars, o.disp + off, size); }
  x86::Mem typeOf(const Arg& o) { return field(o, kValueKind, 4); }
  x86::Mem intOf(const Arg& o) { return field(o, kValuePayload, 4); }
  x86::Mem atomOf(const Arg& o) { return field(o, kValuePayload, 8); }
  x86::Mem storageOf(const Arg& o) { return field(o, kValuePayload, 8); }

  // A member of the machine, at its fixed offset (kMachine*) from r12.
  static x86::Mem state(int32_t offset, uint32_t size) { return x86::Mem(kMachine, offset, size); }

  // The addresses of the C++ functions the code calls (the guarded
  // handlers, the stops of the budget and of an interrupt), kept in a table
  // at the end of the code and called through it: a call to a function far
  // from the code needs no absolute address in the instruction. Made at the
  // first use.
  Label handlerEntry(InstructionId h) { return tableEntry(static_cast<size_t>(h)); }
  Label stopEntry(StopFn f) { return tableEntry(I_COUNT + 1 + static_cast<size_t>(f)); }
  Label tableEntry(size_t k) {
    Label& l = calls_[k];
    if (!l.isValid()) l = a_.newLabel();
    return l;
  }
  Label calls_[I_COUNT + 1 + kStopFns];
  void emitCallTable();

  // ---- The budget and interrupts -----------------------------------------
  // With a budget (the machine has one when the code is compiled), r13
  // holds the instructions still allowed (the machine's stepsLeft, loaded
  // at the entry and stored at the exit), and the code of every instruction
  // but a guard begins with its count: one less, or the Budget stop before
  // it when none is left. The interpreter counts the same instructions, so
  // a program stops at the same one under both tiers. Without a budget
  // there is no count at all.
  bool counting_ = false;
  void count(Instruction* pc);
  // The Interrupt stop is checked where control comes round: at the start
  // of every routine (every call), at every instruction an immediate jump
  // goes back to, and at the top of a loop's body. A jump or call through
  // a variable checks in its handler, as under the interpreter.
  void checkInterrupt(Instruction* pc);
  // The out-of-line stop before pc: the machine as before the instruction,
  // then the stop's function, then the exit.
  struct StopStub {
    Label at;
    Instruction* pc;
    StopFn fn;
  };
  std::vector<StopStub> stops_;
  Label stopBefore(Instruction* pc, StopFn fn);

  bool operand(const TalObject* p, Arg* out) {
    out->p = p;
    out->var = m_.nvars > 0 && p >= m_.vars && p < m_.vars + m_.nvars;
    out->disp = 0;
    if (out->var) {
      auto off = static_cast<int64_t>(p - m_.vars) * kValueBytes;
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
  // The same, before its count: where the plain form of the instruction
  // before continues. (An exit from the run has counted the instruction.)
  Label copyEntryAt(int32_t i) { return labelIn(copyEntries_, i); }
  // Where the plain form of instruction i continues: the plain form of the
  // next instruction of its run, or the next instruction.
  Label nextLabel(int32_t i);

  // ---- Frame -----------------------------------------------------------
  void prologue();

  // ---- Generic forms ------------------------------------------------------
  static bool isControl(InstructionId h) { return h == I_RET || h == I_CALL || h == I_JMP || h == I_CJMP; }
  static bool ends(InstructionId h) { return h == I_END || h == I_ERR || h == I_COUNT; }

  // The handler itself, under its guard. An ordinary handler gives pc + 1,
  // which is the code that follows; control flow continues at the code of
  // the instruction it gives.
  void generic(Instruction* pc);

  // A slow path for the current instruction: its generic form, out of line,
  // then back to the next instruction.
  Label slow(Instruction* pc);

  void emitSlowPaths();

  // ---- Routines -----------------------------------------------------------
  void routine(int32_t r);

  // One instruction on its own: its count, then the fast path or the
  // generic form.
  void plain(Instruction* pc, Label afterCount = Label());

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
  // Per variable: the program uses it as a sequence somewhere (an element
  // is read or written, it is built up, it is given a sequence literal).
  // Such a variable is never held in a register: a guard for a scalar would
  // fail each time and send the rest of its run through the plain forms.
  std::vector<uint8_t> seqVar_;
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
  void forgetRegisters();

  static constexpr uint8_t kGprs[] = {8, 10, 13, 14, 15, 5};  // r8 r10 r13 r14 r15 rbp
  static constexpr uint8_t kCounter = 13;                     // r13, not held while counting

  void analyse();

  bool isResultVar(const Arg& a) const {
    return a.var && resultVar_[static_cast<size_t>(a.disp / kValueBytes)];
  }
  bool isSeqVar(const Arg& a) const { return a.var && seqVar_[static_cast<size_t>(a.disp / kValueBytes)]; }
  uint8_t hintOf(const Arg& a) const {
    uint8_t h = hint_[static_cast<size_t>(a.disp / kValueBytes)];
    return h == K_NONE ? K_INT : h;
  }

  // Whether an instruction can be part of a run.
  bool cacheable(Instruction* pc);

  Slot* findSlot(const Arg& v) {
    for (Slot& s : slots_)
      if (s.var * kValueBytes == v.disp) return &s;
    return nullptr;
  }
  static x86::Gp gp(const Slot& s) { return x86::gpd(s.reg); }
  static x86::Xmm xmm(const Slot& s) { return x86::xmm(s.reg); }

  // A scalar's payload between a register of its kind's class and a value.
  void loadReg(uint8_t kind, uint8_t reg, x86::Mem value);
  void storeReg(x86::Mem value, uint8_t kind, uint8_t reg);
  // The payload and the kind of a held variable into a value.
  void storeHeld(const x86::Mem& value, const Slot& s);
  // A variable of `kind` into register r, or to `fail`.
  void guardedLoad(const Arg& v, uint8_t kind, uint8_t r, Label fail);

  void store(const Store& st);
  Store storeOf(const Slot& s) const { return Store{s.var * kValueBytes, s.kind, s.reg, !s.typeKnown}; }
  void writeBack(Slot& s);
  void writeBackAll();
  // The value stack's top in rdi.
  void holdTop();

  // An exit to `to` that first writes back what the registers hold.
  Label exitTo(Label to);
  Label sideExit(int32_t i) { return exitTo(copyAt(i)); }

  void emitExits();

  // A free register of the kind's class, writing back and dropping the
  // least recently used variable when none is free.
  uint8_t allocReg(uint8_t kind);

  // The variable in a register, loaded behind a guard for `kind` at its
  // first use in the run. A held variable keeps its kind, unless `exact`
  // asks for this kind only. Null when the variable is held with another
  // kind (the caller leaves the run).
  Slot* load(const Arg& v, int32_t i, uint8_t kind, bool exact = false);

  // Before a variable is written without being read: a variable that is not
  // held must not be a sequence (the general path releases its storage).
  // When d is to receive the kind it is expected to hold, the guard asks
  // for that kind (a variable holding another exits), so that the type field
  // needs no writing back; returns whether it did.
  bool guardWritable(const Arg& d, int32_t i, uint8_t kind);

  // The register that receives a new value of `kind` for d. Call after every
  // guard of the instruction.
  Slot* define(const Arg& d, uint8_t kind, bool typeKnown = false);

  // An operand's value as a double in xmm (an integer converted exactly).
  void atomInto(const x86::Xmm& x, const Arg& v, Slot* s);

  // Emits run [s, e): false from an instruction on means "leave the run
  // here" (its plain form follows).
  void emitRun(int32_t s, int32_t e);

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

  bool loops(int32_t s, int32_t e) const;

  void preload(int32_t s, int32_t e);
  bool bodyRv_ = false, bodyTop_ = false;

  bool isHeld(const Slot& s) const;

  // Where a taken branch to instruction t goes: back into the loop's body
  // when the registers are as the body expects them, else out of the run
  // with everything written back.
  Label branchTo(int32_t t);

  bool runStep(Instruction* pc, int32_t i, int32_t e);

  bool runMov(int32_t i, const Arg& d, const Arg& x);

  // d op= x for integers and atoms in any mix; integer division only by a
  // nonzero immediate (reciprocal) or a positive variable.
  bool runArith(int32_t i, InstructionId h, const Arg& d, const Arg& x);

  bool runRemainder(int32_t i, const Arg& d, const Arg& x);
  bool runSqrt(int32_t i, const Arg& d);

  bool runCompare(Instruction* pc, int32_t i, int32_t e, InstructionId h, const Arg& a, const Arg& b);
  Label fusedJump_;  // after the jump that a comparison decided

  bool runCjmp(Instruction* pc, const Arg& c);

  // Leaves in rax the address of element k of the sequence variable or
  // immediate `seq`, a scalar, or exits.
  bool runElement(int32_t i, const Arg& seq, const Arg& k);

  bool runMovsi(int32_t i, const Arg& d, const Arg& seq, const Arg& k);

  // A scalar onto the value stack: a free slot owns no storage.
  bool runPush(int32_t i, const Arg& x);

  // The top value into d, when it is a scalar of d's expected kind.
  bool runPop(int32_t i, const Arg& d);

  bool runMovdi(int32_t i, const Arg& d, const Arg& x, const Arg& k);

  // ---- Fast paths ---------------------------------------------------------
  // Each either emits the whole instruction (with guards that branch to the
  // generic form before anything has changed) and returns true, or emits
  // nothing and returns false.
  bool fast(Instruction* pc);

  // setrv: the variable becomes the result register.
  void select(const Arg& v);

  // Branches to the slow path unless the variable is of this kind.
  void guardKind(Instruction* pc, const Arg& v, int32_t kind);
  void guardNotSequence(Instruction* pc, const Arg& v);

  // Stores a scalar held in a register pair (payload in `bits`, kind in
  // `kind`) or known here into a value.
  void storeImmScalar(const x86::Mem& valueBase, const TalObject* s);

  // A scalar value from src to dst, its kind already in ecx; uses rdx.
  void copyScalar(x86::Mem dst, x86::Mem src);

  bool mov(Instruction* pc, const Arg& d, const Arg& s);

  void intOp(InstructionId h, const x86::Gp& dst, const asmjit::Operand& src);
  void atomOp(InstructionId h, const x86::Xmm& dst, const x86::Xmm& src);
  // d op= o for two atom variables, once eax holds their common kind (any
  // other kind takes the slow path).
  void atomVarOp(Instruction* pc, InstructionId h, const Arg& d, const Arg& o);
  void loadAtomConst(const x86::Xmm& x, double v);

  // d op= an immediate's double, when d holds an atom.
  void atomImmOp(Instruction* pc, InstructionId h, const Arg& d, double v);
  // Two variables of one kind: eax holds it, to notInt when it is not an
  // integer.
  void guardSameKind(Instruction* pc, const Arg& d, const Arg& o, Label notInt);

  // D op= immediate, or D op= variable, for two integers or two atoms; an
  // atom with an integer immediate too (the integer converts exactly, as
  // the operation converts it).
  bool arith(Instruction* pc, InstructionId h, const Arg& d, const Arg& o);

  // Integer division and remainder by an immediate through its reciprocal
  // (InvariantDivisor's arithmetic); by a positive variable with the
  // hardware division; atom division of two atoms.
  bool division(Instruction* pc, InstructionId h, const Arg& d, const Arg& o);

  // eax = dividend / divisor, edx = the remainder, for a positive divisor
  // (0 and the negatives go to `fail`, for the general path).
  void divide(const Operand& dividend, const x86::Gp& divisor, Label fail);

  // d = d / k or d % k for an integer d and a constant k != 0: the
  // multiplications of InvariantDivisor, on the magnitudes.
  void reciprocal(const Arg& d, int32_t k, bool quotient);
  static uint32_t magnitude(int32_t k);
  static uint64_t reciprocalOf(uint32_t mag) { return UINT64_MAX / mag + 1; }
  // edx = r9d / k or r9d % k; uses rax, rcx, rdx.
  void reciprocalCore(int32_t k, bool quotient);
  std::vector<std::function<void()>> deferred_;  // out-of-line code of the routine

  // The general sequence, for any sign of r9d.
  void reciprocalSigned(int32_t k, bool quotient);

  // ---- Comparisons -----------------------------------------------------
  // The relations: the condition for
  // two integers compared by `cmp a, b`; for two atoms (xmm0 left, xmm1
  // right) the operands of ucomisd swapped or not, its condition, and the
  // parity fix that makes every relation with a NaN false except !=.
  enum class NanFix : uint8_t { none, andNotParity, orParity };
  struct Relation {
    InstructionId h;
    x86::CondCode integer;
    bool swapAtoms;
    x86::CondCode atom;
    NanFix nan;
  };
  static constexpr Relation kRelations[] = {
      {I_CE, x86::CondCode::kE, false, x86::CondCode::kE, NanFix::andNotParity},
      {I_CNE, x86::CondCode::kNE, false, x86::CondCode::kNE, NanFix::orParity},
      {I_CL, x86::CondCode::kL, true, x86::CondCode::kA, NanFix::none},
      {I_CG, x86::CondCode::kG, false, x86::CondCode::kA, NanFix::none},
      {I_CLE, x86::CondCode::kLE, true, x86::CondCode::kAE, NanFix::none},
      {I_CGE, x86::CondCode::kGE, false, x86::CondCode::kAE, NanFix::none},
  };
  static const Relation* findRelation(InstructionId h);
  static bool isComparison(InstructionId h) { return findRelation(h) != nullptr; }
  static const Relation& relation(InstructionId h) { return *findRelation(h); }

  // Sets dl to the relation of two integers compared by `cmp a, b`.
  void setIntRelation(InstructionId h) { a_.set(relation(h).integer, x86::dl); }
  // Sets dl to the relation of the atoms in xmm0 (left) and xmm1 (right).
  void setAtomRelation(InstructionId h);

  // The result register's address in rsi, or to `fail` when none is
  // selected or it holds a sequence.
  void resultInRsi(Label fail);
  // dl, the relation just set, as the integer result.
  void storeRelation();

  // Loads an atom operand (or an integer immediate as its exact double).
  void loadAtom(const x86::Xmm& x, const Arg& v);

  // Two integers or two atoms (an immediate integer meets an atom as its
  // double); the result into the result register, which must be selected
  // and must not hold a sequence (otherwise the generic form does it all).
  bool compare(Instruction* pc, InstructionId h, const Arg& a, const Arg& b);

  // ---- Control flow ------------------------------------------------------
  bool cjmp(Instruction* pc, const Arg& c);

  // To t when the variable c is true (a nonzero integer or atom), else to
  // f or on (a sequence is never true).
  void jumpIfTrue(const Arg& c, Label t, Label f);
  // To t when the atom in x is not zero (NaN is true); uses xmm1.
  void jumpIfAtomTrue(const x86::Xmm& x, Label t);

  // A call of a routine named by an immediate: the frame as enter() makes
  // it, then the routine's code. A full call stack takes the generic form,
  // which grows it.
  bool call(Instruction* pc);

  bool ret(Instruction* pc);

  // ---- Value stack --------------------------------------------------------
  bool push(Instruction* pc, const Arg& v);

  bool pop(Instruction* pc, const Arg& d);

  // ---- Sequences ---------------------------------------------------------
  // The elements of a sequence variable (after its guard) or immediate:
  // their address in rax, their count in edx.
  void elementsOf(const Arg& seq);
  // rax = the address of element ecx (1-based) of elementsOf's, or to
  // `fail` when it is out of range (unsigned: below 1 wraps to a large
  // number).
  void elementAt(Label fail);

  // Leaves in rax the address of element `index` (1-based) of the sequence
  // `seq`, a scalar, or branches to the slow path (not a sequence, an index
  // that is not an integer in range, an element that is a sequence).
  bool element(Instruction* pc, const Arg& seq, const Arg& index);

  // movsi d, seq, index: a scalar element into a scalar d.
  bool movsi(Instruction* pc, const Arg& d, const Arg& seq, const Arg& index);

  // movdi d, val, index: a scalar val over a scalar element of d.
  bool movdi(Instruction* pc, const Arg& d, const Arg& val, const Arg& index);

  bool movlen(Instruction* pc, const Arg& d, const Arg& o);
};

}  // namespace tal::native
