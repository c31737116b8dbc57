// Calls, jumps and termination, the value stack and the system services:
// the out-of-line parts, the machine's faults and the print service.
#include "machine/instruct.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "runtime/memory.h"
#include "runtime/output.h"
#include "runtime/stop.h"

namespace tal {

namespace {

// The stop `kind` at pc: the problem with its place for standard output,
// the problem alone as its message.
[[noreturn]] void stopAt(Machine& m, const Instruction* pc, StopKind kind, const char* problem) {
  char printed[400];
  std::snprintf(printed, sizeof printed, "%s (routine %d, instruction %d)\n", problem, m.rp,
                currentIp(m, pc) + 1);
  m.placePc = pc;
  stop(kind, 0, printed, problem);
}

// Doubling, so n pushes or calls cost O(n) moves in all.
int32_t nextCapacity(int32_t c) {
  if (c >= INT32_MAX / 2) outOfMemory();
  return c ? c * 2 : 64;
}

}  // namespace

// The depth limit is checked only here, when the array is full: the array
// never grows past the limit, so a call costs nothing more than before.
void growCallStack(Machine& m, const Instruction* pc) {
  m.placePc = pc;  // the place of running out of memory
  auto depth = static_cast<int32_t>(m.callTop - m.callstack);
  if (depth >= m.maxCallDepth) {
    char problem[64];
    std::snprintf(problem, sizeof problem, "call stack overflow at depth %d", depth);
    stopAt(m, pc, StopKind::CallDepth, problem);
  }
  int32_t c = std::min(nextCapacity(depth), m.maxCallDepth);
  auto had = static_cast<size_t>(m.callEnd - m.callstack);
  m.callstack = static_cast<CallStack*>(
      m.heap.realloc(m.callstack, had * sizeof(CallStack), static_cast<size_t>(c) * sizeof(CallStack)));
  m.callTop = m.callstack + depth;
  m.callEnd = m.callstack + c;
  m.callNative = m.callstack + std::min(c, kNativeCallFrames);
}

void growStack(Machine& m) {
  int32_t n = m.stackSize();
  int32_t c = nextCapacity(n);
  auto had = static_cast<size_t>(m.stackEnd - m.stack);
  m.stack = static_cast<TalObject*>(
      m.heap.realloc(m.stack, had * sizeof(TalObject), static_cast<size_t>(c) * sizeof(TalObject)));
  for (int32_t i = n; i < c; ++i) new (m.stack + i) TalObject();
  m.stackTop = m.stack + n;
  m.stackEnd = m.stack + c;
}

void fault(Machine& m, const Instruction* pc, const char* fmt, ...) {
  char problem[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(problem, sizeof problem, fmt, ap);
  va_end(ap);
  stopAt(m, pc, StopKind::Fault, problem);
}

void budgetUsedUp(Machine& m, const Instruction* pc) {
  m.placePc = pc;
  char message[64];
  std::snprintf(message, sizeof message, "step limit of %llu reached",
                static_cast<unsigned long long>(m.budget));
  stop(StopKind::Budget, 0, "", message);
}

void interruptedAt(Machine& m, const Instruction* next) {
  m.interrupted.store(0, std::memory_order_relaxed);
  m.placePc = next;
  stop(StopKind::Interrupt, 0, "", "interrupted");
}

void end(Machine&) {
  stop(StopKind::End, 0, "", "");
}

void err(Machine& m, const Instruction* pc, const TalObject* obj) {
  int32_t code = integerOperand(m, pc, obj, "the error code");
  m.out.format("Error: %d\n", code);
  stop(StopKind::Error, code, "", "");
}

namespace {

// One byte per element: the low 8 bits of an integer, or of an atom's 64-bit
// pattern. An element that is itself a sequence contributes the bytes of its
// own elements, in order, at any depth.
void printBytes(Output& out, const TalObject* seq) {
  forEachLeaf(seq, [&out](const TalObject* e) {
    if (e->isInteger()) {
      out.put(static_cast<char>(e->integer() & 0xFF));
    } else {
      uint64_t bits;
      double a = e->atom();
      std::memcpy(&bits, &a, sizeof bits);
      out.put(static_cast<char>(bits & 0xFF));
    }
  });
}

}  // namespace

void printValue(Machine& m, const TalObject* v) {
  if (v->isInteger())
    m.out.integer(v->integer());
  else if (v->isAtom())
    m.out.atom(v->atom());
  else
    printBytes(m.out, v);
  m.out.lineEnd();
}

void warnSequenceLeft(Machine& m, const Instruction* pc, const char* op) {
  m.placePc = pc;
  char message[64];
  std::snprintf(message, sizeof message, "can't %s sequences.", op);
  m.out.bytes(message, std::strlen(message));
  m.out.put('\n');
  if (m.onWarning) m.onWarning(m.warningContext, m, message);
  m.out.checkFailed();
}

void oscall(Machine& m, const Instruction* pc, const TalObject* obj) {
  m.placePc = pc;  // printing a deep sequence takes memory for the walk
  int32_t s = integerOperand(m, pc, obj, "the service number");
  if (s == 1) {
    if (m.stackTop == m.stack) fault(m, pc, "print with an empty value stack");
    TalObject* top = --m.stackTop;
    printValue(m, top);
    top->setInteger(0);
  } else if (s == 2) {
    if (m.stackTop == m.stack) fault(m, pc, "clock with an empty value stack");
    TalObject* top = --m.stackTop;
    bool seq = top->isSequence();
    int32_t k = seq ? 0 : integerOperand(m, pc, top, "the clock variable");
    top->setInteger(0);
    if (seq) fault(m, pc, "the clock variable is a sequence");
    if (k < 1 || k > m.nvars) fault(m, pc, "clock variable %d outside 1..%d", k, m.nvars);
    // The 32-bit iVal keeps the low 32 bits of the time.
    auto t = static_cast<uint64_t>(std::time(nullptr));
    m.vars[k - 1].setInteger(static_cast<int32_t>(static_cast<uint32_t>(t)));
  }
}

}  // namespace tal
