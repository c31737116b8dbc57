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
  if (depth >= m.maxCallDepth) fault(m, pc, "call stack overflow at depth %d", depth);
  int32_t c = std::min(nextCapacity(depth), m.maxCallDepth);
  auto had = static_cast<size_t>(m.callEnd - m.callstack);
  m.callstack = static_cast<CallStack*>(
      reallocOrDie(m.callstack, had * sizeof(CallStack), static_cast<size_t>(c) * sizeof(CallStack)));
  m.callTop = m.callstack + depth;
  m.callEnd = m.callstack + c;
}

void growStack(Machine& m) {
  int32_t n = m.stackSize();
  int32_t c = nextCapacity(n);
  auto had = static_cast<size_t>(m.stackEnd - m.stack);
  m.stack = static_cast<TalObject*>(
      reallocOrDie(m.stack, had * sizeof(TalObject), static_cast<size_t>(c) * sizeof(TalObject)));
  for (int32_t i = n; i < c; ++i) new (m.stack + i) TalObject();
  m.stackTop = m.stack + n;
  m.stackEnd = m.stack + c;
}

void fault(Machine& m, const Instruction* pc, const char* fmt, ...) {
  char tmp[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  char printed[400];
  std::snprintf(printed, sizeof printed, "%s (routine %d, instruction %d)\n", tmp, m.rp,
                currentIp(m, pc) + 1);
  m.placePc = pc;
  fatalReported(printed, tmp);
}

void end(Machine&) {
  stopExit(0);
}

void err(Machine& m, const Instruction* pc, const TalObject* obj) {
  outFormat("Error: %d\n", integerOperand(m, pc, obj, "the error code"));
  stopExit(0);
}

namespace {

// One byte per element: the low 8 bits of an integer, or of an atom's 64-bit
// pattern. An element that is itself a sequence contributes the bytes of its
// own elements, in order, at any depth.
void printBytes(const TalObject* seq) {
  forEachLeaf(seq, [](const TalObject* e) {
    if (e->isInteger()) {
      outChar(static_cast<char>(e->integer() & 0xFF));
    } else {
      uint64_t bits;
      double a = e->atom();
      std::memcpy(&bits, &a, sizeof bits);
      outChar(static_cast<char>(bits & 0xFF));
    }
  });
}

}  // namespace

void printValue(const TalObject* v) {
  if (v->isInteger())
    outInt(v->integer());
  else if (v->isAtom())
    outAtom(v->atom());
  else
    printBytes(v);
  outLineEnd();
}

void oscall(Machine& m, const Instruction* pc, const TalObject* obj) {
  m.placePc = pc;  // printing a deep sequence takes memory for the walk
  int32_t s = integerOperand(m, pc, obj, "the service number");
  if (s == 1) {
    if (m.stackTop == m.stack) fault(m, pc, "print with an empty value stack");
    TalObject* top = --m.stackTop;
    printValue(top);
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
