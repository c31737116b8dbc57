// The restore routine that every exit from generated code goes through
// (exits.h).
#include "engine/native/exits.h"

#include <cstring>
#include <exception>

#include "engine/native/guard.h"
#include "machine/calstack.h"
#include "machine/instruct.h"
#include "values/talobject.h"

namespace tal::native {

namespace {

uint64_t saved(const uint64_t* save, Reg r) {
  return save[Masm::saveSlot(r) / sizeof(uint64_t)];
}

// A scalar of `kind` with the payload bits into a value that owns no
// storage: an integer's 4 bytes, an atom's 8.
void storeScalar(TalObject* v, uint8_t kind, uint64_t bits) {
  if (kind == T_INTEGER) {
    v->storeInteger(static_cast<int32_t>(static_cast<uint32_t>(bits)));
  } else {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    v->storeAtom(d);
  }
  v->type = kind;
}

void writeHeld(Machine& m, const ExitRecord& x, const uint64_t* save) {
  for (const HeldValue& h : x.held) {
    TalObject* v = m.vars + h.var;
    if (h.writeKind)
      storeScalar(v, h.kind, saved(save, h.reg));
    else if (h.kind == T_INTEGER)
      v->storeInteger(static_cast<int32_t>(static_cast<uint32_t>(saved(save, h.reg))));
    else
      storeScalar(v, T_ATOM, saved(save, h.reg));
  }
  if (x.top.valid()) m.stackTop = reinterpret_cast<TalObject*>(saved(save, x.top));
}

// The pushes the code has not stored yet, onto the stack: each found room
// at its push, so nothing grows here.
void writePushes(Machine& m, const ExitRecord& x, const uint64_t* save) {
  for (const PendingPush& p : x.pushes) {
    if (m.stackTop == m.stackEnd) growStack(m);
    storeScalar(m.stackTop++, p.kind, p.reg.valid() ? saved(save, p.reg) : p.bits);
  }
}

void enterInlined(Machine& m, const ExitRecord& x) {
  if (!x.call) return;
  if (m.callTop == m.callEnd) growCallStack(m, x.call);
  *m.callTop++ = CallStack{const_cast<Instruction*>(x.call) + 1, x.caller};
  m.rp = x.callee;
}

}  // namespace

Resume restoreExit(uint32_t number, const uint64_t* save, Machine* m, const ExitTable* table,
                   const uint8_t* start) noexcept {
  const ExitRecord& x = table->records[number];
  try {
    writeHeld(*m, x, save);
    writePushes(*m, x, save);
    enterInlined(*m, x);
  } catch (...) {
    m->pending = std::current_exception();
    return Resume{nullptr, nullptr};
  }
  // The routine's code was entered by no native call: the exit makes one,
  // when the frame's depth says its return is native.
  const void* resume = start + x.resumeOffset;
  if (x.call && m->callTop - m->callstack - 1 < kNativeDepth) return Resume{resume, start + x.continueOffset};
  return Resume{resume, nullptr};
}

}  // namespace tal::native
