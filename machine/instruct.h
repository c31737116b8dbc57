#pragma once
// Calls, jumps and termination; the value stack and the system services:
// the operations that the control-flow and stack handlers call.
//
// The loop keeps the current instruction in a register (pc) and the current
// routine in rp; the operations here take pc and give the next one.
// A program that breaks the machine's limits (a return with no call, a jump
// outside its routine, a pop from an empty stack...) gets a fault: a
// diagnostic naming the problem and the place, then the abnormal end.
#include <cstdint>

#include "machine/calstack.h"
#include "machine/image.h"
#include "runtime/attributes.h"
#include "values/talobject.h"

namespace tal {

// The value stack: slots from stack up to stackTop (exclusive), the top
// last; stackEnd is the end of the array. `stack` is the array's base, not
// its top. A free slot never owns storage, so
// slots are reused and the array can move bytewise.
extern TalObject* stack;
extern TalObject* stackTop;
extern TalObject* stackEnd;

// The number of values on the value stack.
inline int32_t stackSize() {
  return static_cast<int32_t>(stackTop - stack);
}

// The instruction whose operation runs out of line, for the place of its
// diagnostics: a handler sets it before it calls an operation that may stop
// the machine or warn (the fast paths in the handlers never do), and fault()
// sets it itself. Any tier that calls the operations keeps it the same way.
extern const Instruction* placePc;

[[noreturn]] void fault(const Instruction* pc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The integer an operand stands for where one is expected (a label, a
// routine number, an error code, a service number): an atom truncates toward
// zero; a sequence is a fault.
TAL_INLINE int32_t integerOperand(const Instruction* pc, const TalObject* v, const char* what) {
  if (v->isSequence()) fault(pc, "%s is a sequence", what);
  return integerOf(v);
}

// The instruction at a 1-based label of the current routine.
TAL_INLINE Instruction* labelTarget(const Instruction* pc, int32_t label) {
  const Routine& r = routines[rp];
  if (label < 1 || label > r.count) fault(pc, "jump to label %d outside 1..%d", label, r.count);
  return r.code + (label - 1);
}

// Saves the return position and enters a routine at `first`, its first
// instruction.
TAL_INLINE Instruction* enter(Instruction* pc, int32_t routine, Instruction* first) {
  if (callTop == callEnd) growCallStack(pc);
  *callTop++ = CallStack{pc + 1, rp};
  rp = routine;
  return first;
}

TAL_INLINE Instruction* call(Instruction* pc, int32_t routine) {
  if (routine < 0 || routine >= nroutines)
    fault(pc, "call of routine %d outside 0..%d", routine, nroutines - 1);
  return enter(pc, routine, routines[routine].code);
}

TAL_INLINE Instruction* ret(Instruction* pc) {
  if (callTop == callstack) fault(pc, "ret with no active call");
  const CallStack& f = *--callTop;
  rp = f.rpv;
  return f.ipv;
}

TAL_INLINE Instruction* jmp(Instruction* pc, int32_t label) {
  return labelTarget(pc, label);
}

// A sequence is never true here; an atom is true unless it equals 0.0.
TAL_INLINE bool jumpCondition(const TalObject* v) {
  return v->isInteger() ? v->integer() != 0 : v->isAtom() && v->atom() != 0.0;
}

[[noreturn]] void end();
[[noreturn]] void err(const Instruction* pc, const TalObject* obj);

void growStack();

// Only the paths that take memory (growing the stack, copying a sequence)
// name pc as the place of running out of it.
TAL_INLINE void Push(const Instruction* pc, const TalObject* obj) {
  if (stackTop == stackEnd) placePc = pc, growStack();
  TalObject* slot = stackTop++;
  if (!obj->isSequence())
    slot->copyScalar(obj);  // a free slot owns no storage
  else
    placePc = pc, slot->movDisjoint(obj);
}

// obj receives the top value, exactly as a copy would leave it.
TAL_INLINE void Pop(const Instruction* pc, TalObject* obj) {
  if (stackTop == stack) fault(pc, "pop from an empty value stack");
  TalObject* top = --stackTop;
  if (!top->isSequence() && !obj->isSequence()) {
    obj->copyScalar(top);
    return;
  }
  obj->takeFresh(top);
  if (top->isSequence()) top->setInteger(0);
}

TAL_INLINE void ldss(TalObject* obj) {
  obj->setInteger(stackSize());
}

void oscall(const Instruction* pc, const TalObject* obj);

// The print service's output for one value.
void printValue(const TalObject* v);

}  // namespace tal
