// The end of a run: a Stop made into a Result.
#include "engine/result.h"

#include <cstring>

namespace tal {

int32_t exitStatus(StopKind kind) {
  switch (kind) {
    case StopKind::End:
    case StopKind::Error:
      return 0;
    case StopKind::OutputFailed:
      return 1;
    case StopKind::OutOfMemory:
      return 255;
    case StopKind::Interrupt:
      return 130;
    case StopKind::Fault:
    case StopKind::CallDepth:
    case StopKind::Budget:
      break;
  }
  // Shared by the three kinds that break above; with no default case, a StopKind value not listed
  // would also end up here.
  return 134;
}

Result finishRun(Machine& m, const Stop& s) {
  Result r;
  r.kind = s.kind;
  r.status = exitStatus(s.kind);
  r.code = s.code;
  r.message = s.kind == StopKind::OutOfMemory ? kOutOfMemoryMessage : s.message;
  // The error is read only after the flush, so a failure in this last write is caught too; it
  // shows in outputError, while status stays as the kind set it.
  m.out.bytes(s.printed, std::strlen(s.printed));
  m.out.flush();
  r.outputError = m.out.error();
  const Instruction* pc = s.kind == StopKind::End || s.kind == StopKind::Error ? nullptr : m.placePc;
  if (pc && m.rp >= 0 && m.rp < m.nroutines) {
    const Routine& rt = m.routines[m.rp];
    // The upper bound is inclusive because the guard row sits at code + count: with count 5, index
    // 5 is accepted.
    if (pc >= rt.code && pc <= rt.code + rt.count) {
      r.routine = m.rp;
      r.index = currentIp(m, pc);
    }
  }
  return r;
}

}  // namespace tal
