#pragma once
// The back end's layer: registers, addressing, compare-and-branch, calls,
// for one architecture. The instruction emitters (ops.cpp) and the region
// code (regions.cpp) are written once over this interface and over operand
// locations; x64.cpp implements it for x86-64 and a64.cpp for AArch64,
// both with asmjit, and the build takes the target's.
//
// Conventions. A Reg is a register by the back end's number, general
// (integers, pointers) or floating-point (doubles). Integer operations are
// on the low 32 bits, pointer operations on all 64. Comparisons set the
// flags that the next jumpIf/setIf reads, and nothing in between may change
// them. The scratch registers are free inside one instruction's code and
// never hold a variable.
#include <asmjit/core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "values/relations.h"

namespace tal::native {

struct Reg {
  uint8_t id = 0xFF;
  bool fp = false;
  constexpr bool valid() const { return id != 0xFF; }
  constexpr bool operator==(const Reg&) const = default;
};

// A place in memory: a register plus a displacement.
struct Mem {
  Reg base;
  int32_t disp = 0;
  constexpr Mem at(int32_t more) const { return Mem{base, disp + more}; }
};

// Conditions on the flags of a comparison of two integers (signed, and
// unsigned for bounds) or of two pointers.
enum class Cond : uint8_t { EQ, NE, LT, LE, GT, GE, BELOW, BELOW_EQ, ABOVE, ABOVE_EQ };

enum class IntOp : uint8_t { ADD, SUB, MUL };
enum class AtomOp : uint8_t { ADD, SUB, MUL, DIV };

class Masm {
 public:
  // `counting`: the code counts instructions against a budget in counter().
  // `far`: every branch reaches anywhere in the code, for a back end whose
  // short branches may not (see shortBranches).
  Masm(asmjit::CodeHolder& code, bool counting, bool far);
  ~Masm();
  Masm(const Masm&) = delete;
  Masm& operator=(const Masm&) = delete;

  // The architecture the back end emits for.
  static asmjit::Arch arch();
  // True when some branch forms reach less far than the code may span:
  // code that did not fit is then made again with `far`.
  static bool shortBranches();

  // ---- Registers ----------------------------------------------------------
  static Reg varsBase();     // the variables, vars[0] at displacement 0
  static Reg machineBase();  // the machine, its members at the kMachine* offsets
  // The registers the region code may give to variables, the stack top, the
  // elements of a held sequence (not the counter, while counting).
  std::span<const Reg> allocatableGp() const;
  static std::span<const Reg> allocatableFp();
  static Reg scratchGp(int k);  // k = 0, 1, 2
  static Reg scratchFp(int k);  // k = 0, 1

  // ---- Labels -----------------------------------------------------------
  asmjit::Label newLabel();
  void bind(asmjit::Label l);
  size_t offset() const;
  size_t labelOffset(asmjit::Label l) const;
  bool failed() const;

  // ---- 32-bit integers --------------------------------------------------
  void loadI(Reg d, Mem m);
  void storeI(Mem m, Reg s);
  void storeImmI(Mem m, int32_t v);
  void moveI(Reg d, Reg s);
  void setImmI(Reg d, int32_t v);
  void opI(IntOp op, Reg d, Reg s);
  void opImmI(IntOp op, Reg d, int32_t v);
  void addI(Reg d, Reg s, int32_t v);  // d = s + v, the flags kept
  void opMemI(IntOp op, Reg d, Mem m);
  void cmpI(Reg a, Reg b);
  void cmpImmI(Reg a, int32_t b);
  void cmpMemImmI(Mem a, int32_t b);
  void cmpRegMemI(Reg a, Mem b);
  void testI(Reg a);  // against zero: EQ when zero
  void testB(Reg a);  // its low byte (a C++ bool) against zero
  // d = 1 when the flags say c, else 0 (as an integer): d was set to 0
  // before the comparison.
  void setIf(Cond c, Reg d);
  // d = a / b or a % b (truncating), for b > 0; to `fail` otherwise (0 and
  // the negatives take the general path, which handles both).
  void divI(Reg d, Reg a, Reg b, bool quotient, asmjit::Label fail);
  // d = a / k or a % k for a constant k other than 0, by the reciprocal of
  // |k| (values/divisor.h): exact for every 32-bit a.
  void divConstI(Reg d, Reg a, int32_t k, bool quotient);

  // ---- Doubles ----------------------------------------------------------
  void loadD(Reg d, Mem m);
  void storeD(Mem m, Reg s);
  void moveD(Reg d, Reg s);
  void setImmD(Reg d, double v);
  void convertID(Reg d, Reg s);  // an integer's exact double
  void opD(AtomOp op, Reg d, Reg s);
  void sqrtD(Reg d, Reg s);
  // 16 bytes between memory and a floating-point register, as they are
  // (a scalar value's payload, kind and the field after it, in one move).
  void load16(Reg d, Mem m);
  void store16(Mem m, Reg s);
  // To l when the relation whose outcome mask is `mask` (values/relations.h)
  // holds for a and b (a NaN on either side: kOutcomeUnordered); d = 1 or 0
  // by it.
  void branchD(uint8_t mask, Reg a, Reg b, asmjit::Label l);
  void setD(uint8_t mask, Reg a, Reg b, Reg d);
  // Compares a with b for that relation, when one condition on the flags
  // says whether it holds: true with it in c (for jumpIf and setIf); else
  // false, and nothing emitted (branchD and setD do those relations).
  bool compareD(uint8_t mask, Reg a, Reg b, Cond* c);

  // ---- Pointers -------------------------------------------------------------
  void loadP(Reg d, Mem m);
  void storeP(Mem m, Reg s);
  void storeImmP(Mem m, uint64_t v);
  void leaP(Reg d, Mem m);
  void moveP(Reg d, Reg s);
  void setImmP(Reg d, uint64_t v);
  void addImmP(Reg d, int32_t v);
  void subP(Reg d, Reg s);
  void cmpP(Reg a, Reg b);
  void cmpRegMemP(Reg a, Mem b);
  void cmpImmP(Reg a, int32_t b);
  void testP(Reg a);
  // d = base + index * kValueBytes, the address of element `index` of the
  // storage at base: 0-based, a non-negative integer (its register's upper
  // half zero, as every 32-bit operation leaves it).
  void elementAddress(Reg d, Reg base, Reg index);

  // ---- Control ------------------------------------------------------------
  void jump(asmjit::Label l);
  void jumpIf(Cond c, asmjit::Label l);
  void jumpIndirect(Mem m);
  // A C function taking the machine and pc (a handler, a stop),
  // called through its address in the code's data at `entry`; its result
  // (a pointer, or a bool's byte) comes back in result().
  void callHandler(asmjit::Label entry, uint64_t pc);
  static Reg result();
  // A routine's code by a native call (the return address on the native
  // stack; the body keeps the stack aligned), and the return from one.
  void nativeCall(asmjit::Label l);
  void nativeCallIndirect(Mem m);
  void nativeReturn();

  // ---- Stubs --------------------------------------------------------------
  // The program's entry, at the code's start (`start`, bound here): called
  // with the machine and the address to begin at, it saves what the C++
  // caller needs back, loads the bases (and the counter from the machine's
  // stepsLeft), keeps the native stack pointer in the machine
  // (kMachineNativeStack) and jumps. `exit` (bound here) goes back to the
  // caller from anywhere in the code, at any native call depth (the counter
  // stored back first).
  void entry(asmjit::Label start, asmjit::Label exit);

  // ---- The budget and interrupts ------------------------------------------
  // One instruction counted: to `none` when none was left (the counter is
  // then not 0: zeroCounter() before the stop).
  void countDown(asmjit::Label none);
  void zeroCounter();
  // To l when an interrupt is asked (the machine's `interrupted`).
  void checkInterrupt(asmjit::Label l);
  // The common part of every exit from generated code through a table: at
  // `at` (bound here) with the exit's number in scratchGp(0), it saves every
  // register into a save area and calls restore(number, area, machine,
  // table, start) -> {resume, continuation}, the function's and the table's
  // addresses in the code's data; then resumes: to `exit` when resume is
  // null, by a native call of resume followed by a jump to the continuation
  // when there is one, else by a jump to resume.
  void exitStub(asmjit::Label at, asmjit::Label restore, asmjit::Label table, asmjit::Label start,
                asmjit::Label exit);
  // A jump to the stub at `stub` with the number in scratchGp(0).
  void jumpStub(asmjit::Label stub, int32_t number);
  // Label l, made for the code's data, holds the address p (embedAddress
  // puts it there, after the code): said before the code refers to l, so
  // that a back end may use p itself as an immediate.
  void dataAddress(asmjit::Label l, const void* p);
  // An address in the code's data, at l (bound here).
  void embedAddress(asmjit::Label l, const void* p);

  // Layout of the save area the stubs pass: where register r is kept.
  static size_t saveSlot(Reg r);

  // Code to emit once the current routine is done (out of line, cold).
  void later(std::function<void()> f);
  void flushLater();

 private:
  struct Impl;  // the back end's: its assembler and what it keeps
  std::unique_ptr<Impl> impl_;
  // What every back end shares (masm.cpp): its assembler seen as asmjit's
  // common one, whether asmjit reported an error, the deferred code.
  asmjit::BaseAssembler& assembler() const;
  struct Errors : asmjit::ErrorHandler {
    bool failed = false;
    void handleError(asmjit::Error, const char*, asmjit::BaseEmitter*) override { failed = true; }
  };
  Errors errors_;
  std::vector<std::function<void()>> later_;
};

}  // namespace tal::native
