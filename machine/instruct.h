#pragma once
// Calls, jumps and termination; the value stack and the system services:
// the operations that the control-flow and stack handlers call, each on the
// machine it is given.
//
// The loop keeps the current instruction in a register (pc) and the current
// routine in the machine's rp; the operations here take pc and give the
// next one. A program that breaks the machine's limits (a return with no
// call, a jump outside its routine, a pop from an empty stack...) gets a
// fault: a diagnostic naming the problem and the place, then the abnormal
// end.
//
// The value stack is the machine's array from stack up to stackTop, the top
// last. A free slot never owns storage, so slots are reused and the array
// can move bytewise.
#include <cstdint>

#include "machine/machine.h"
#include "runtime/attributes.h"
#include "values/talobject.h"

namespace tal {

// The Fault stop at pc: "PROBLEM (routine R, instruction I)" for standard
// output, PROBLEM its message.
[[noreturn]] void fault(Machine& m, const Instruction* pc, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The integer an operand stands for where one is expected (a label, a
// routine number, an error code, a service number): an atom truncates toward
// zero; a sequence is a fault.
TAL_INLINE int32_t integerOperand(Machine& m, const Instruction* pc, const TalObject* v, const char* what) {
  if (v->isSequence()) fault(m, pc, "%s is a sequence", what);
  return integerOf(v);
}

// The instruction at a 1-based label of the current routine.
TAL_INLINE Instruction* labelTarget(Machine& m, const Instruction* pc, int32_t label) {
  const Routine& r = m.routines[m.rp];
  if (label < 1 || label > r.count) fault(m, pc, "jump to label %d outside 1..%d", label, r.count);
  return r.code + (label - 1);
}

// The Budget stop before pc, which is not run.
[[noreturn]] void budgetUsedUp(Machine& m, const Instruction* pc);
// The Interrupt stop before next, which is not run; the request is taken.
[[noreturn]] void interruptedAt(Machine& m, const Instruction* next);

// Every taken jump and every call arrives here: the program stops before
// `next` when it has been interrupted. Every loop and every recursion
// passes one, so a program stops within a bounded stretch of straight-line
// code, at the cost of one load and a branch never taken.
TAL_INLINE Instruction* arrive(Machine& m, Instruction* next) {
  if (m.interrupted.load(std::memory_order_relaxed)) [[unlikely]]
    interruptedAt(m, next);
  return next;
}

// Makes room for one more frame, called by a call at pc when the array is
// full; faults when the depth would pass the machine's maxCallDepth.
void growCallStack(Machine& m, const Instruction* pc);

// Saves the return position and enters a routine at `first`, its first
// instruction.
TAL_INLINE Instruction* enter(Machine& m, Instruction* pc, int32_t routine, Instruction* first) {
  if (m.callTop == m.callEnd) growCallStack(m, pc);
  *m.callTop++ = CallStack{pc + 1, m.rp};
  m.rp = routine;
  return first;
}

TAL_INLINE Instruction* call(Machine& m, Instruction* pc, int32_t routine) {
  if (routine < 0 || routine >= m.nroutines)
    fault(m, pc, "call of routine %d outside 0..%d", routine, m.nroutines - 1);
  return enter(m, pc, routine, m.routines[routine].code);
}

TAL_INLINE Instruction* ret(Machine& m, Instruction* pc) {
  if (m.callTop == m.callstack) fault(m, pc, "ret with no active call");
  const CallStack& f = *--m.callTop;
  m.rp = f.rpv;
  return f.ipv;
}

TAL_INLINE Instruction* jmp(Machine& m, Instruction* pc, int32_t label) {
  return labelTarget(m, pc, label);
}

// The branch's condition: a scalar's truth (isTrue); a sequence is never
// true here.
TAL_INLINE bool jumpCondition(const TalObject* v) {
  return !v->isSequence() && isTrue(v);
}

// The End stop; err prints "Error: N" and gives the Error stop with code N.
[[noreturn]] void end(Machine& m);
[[noreturn]] void err(Machine& m, const Instruction* pc, const TalObject* obj);

void growStack(Machine& m);

// Only the paths that take memory (growing the stack, copying a sequence)
// name pc as the place of running out of it.
TAL_INLINE void Push(Machine& m, const Instruction* pc, const TalObject* obj) {
  if (m.stackTop == m.stackEnd) m.placePc = pc, growStack(m);
  TalObject* slot = m.stackTop++;
  if (!obj->isSequence())
    slot->copyScalar(obj);  // a free slot owns no storage
  else
    m.placePc = pc, slot->movDisjoint(m.heap, obj);
}

// obj receives the top value, exactly as a copy would leave it.
TAL_INLINE void Pop(Machine& m, const Instruction* pc, TalObject* obj) {
  if (m.stackTop == m.stack) fault(m, pc, "pop from an empty value stack");
  TalObject* top = --m.stackTop;
  if (!top->isSequence() && !obj->isSequence()) {
    obj->copyScalar(top);
    return;
  }
  obj->takeFresh(m.heap, top);
  if (top->isSequence()) top->setInteger(0);
}

TAL_INLINE void ldss(Machine& m, TalObject* obj) {
  obj->setInteger(m.stackSize());
}

void oscall(Machine& m, const Instruction* pc, const TalObject* obj);

// The print service's output for one value, on the machine's output.
void printValue(Machine& m, const TalObject* v);

// "can't OP sequences.": a relational comparison at pc with a sequence on
// the left, which gives no result and does not stop the program. The line
// goes to the output, the words to the machine's onWarning.
void warnSequenceLeft(Machine& m, const Instruction* pc, const char* op);

}  // namespace tal
