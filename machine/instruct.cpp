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

CallStack* callstack = nullptr;
CallStack* callTop = nullptr;
CallStack* callEnd = nullptr;
int32_t maxCallDepth = kDefaultCallDepth;
TalObject* stack = nullptr;
TalObject* stackTop = nullptr;
TalObject* stackEnd = nullptr;
const Instruction* placePc = nullptr;

namespace {

// Doubling, so n pushes or calls cost O(n) moves in all.
int32_t nextCapacity(int32_t c) {
  if (c >= INT32_MAX / 2) outOfMemory();
  return c ? c * 2 : 64;
}

}  // namespace

// The depth limit is checked only here, when the array is full: the array
// never grows past the limit, so a call costs nothing more than before.
void growCallStack(const Instruction* pc) {
  placePc = pc;  // the place of running out of memory
  auto depth = static_cast<int32_t>(callTop - callstack);
  if (depth >= maxCallDepth) fault(pc, "call stack overflow at depth %d", depth);
  int32_t c = std::min(nextCapacity(depth), maxCallDepth);
  auto had = static_cast<size_t>(callEnd - callstack);
  callstack = static_cast<CallStack*>(
      reallocOrDie(callstack, had * sizeof(CallStack), static_cast<size_t>(c) * sizeof(CallStack)));
  callTop = callstack + depth;
  callEnd = callstack + c;
}

void growStack() {
  int32_t n = stackSize();
  int32_t c = nextCapacity(n);
  auto had = static_cast<size_t>(stackEnd - stack);
  stack = static_cast<TalObject*>(
      reallocOrDie(stack, had * sizeof(TalObject), static_cast<size_t>(c) * sizeof(TalObject)));
  for (int32_t i = n; i < c; ++i) new (stack + i) TalObject();
  stackTop = stack + n;
  stackEnd = stack + c;
}

void fault(const Instruction* pc, const char* fmt, ...) {
  char tmp[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  char printed[400];
  std::snprintf(printed, sizeof printed, "%s (routine %d, instruction %d)\n", tmp, rp, currentIp(pc) + 1);
  placePc = pc;
  fatalReported(printed, tmp);
}

void end() {
  stopExit(0);
}

void err(const Instruction* pc, const TalObject* obj) {
  outFormat("Error: %d\n", integerOperand(pc, obj, "the error code"));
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

void oscall(const Instruction* pc, const TalObject* obj) {
  placePc = pc;  // printing a deep sequence takes memory for the walk
  int32_t s = integerOperand(pc, obj, "the service number");
  if (s == 1) {
    if (stackTop == stack) fault(pc, "print with an empty value stack");
    TalObject* top = --stackTop;
    printValue(top);
    top->setInteger(0);
  } else if (s == 2) {
    if (stackTop == stack) fault(pc, "clock with an empty value stack");
    TalObject* top = --stackTop;
    bool seq = top->isSequence();
    int32_t k = seq ? 0 : integerOperand(pc, top, "the clock variable");
    top->setInteger(0);
    if (seq) fault(pc, "the clock variable is a sequence");
    if (k < 1 || k > nvars) fault(pc, "clock variable %d outside 1..%d", k, nvars);
    // The 32-bit iVal keeps the low 32 bits of the time.
    auto t = static_cast<uint64_t>(std::time(nullptr));
    vars[k - 1].setInteger(static_cast<int32_t>(static_cast<uint32_t>(t)));
  }
}

}  // namespace tal
