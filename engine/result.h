#pragma once
// The result of a run: how the program ended, where, and what `run` makes
// of it. Both tiers end a run here: every Stop (runtime/stop.h) thrown
// inside the machine is caught where the run began and becomes its Result.
#include <cstdint>
#include <string>

#include "machine/machine.h"
#include "runtime/stop.h"

namespace tal {

struct Result {
  StopKind kind = StopKind::End;
  // The exit status `run` ends with (exitStatus).
  int32_t status = 0;
  // Error: the error code; OutputFailed: the errno of the failed write.
  int32_t code = 0;
  // What went wrong, without a line end; empty for End and Error.
  std::string message;
  // The place: the routine and the 0-based instruction (its count for the
  // place after the last) of the instruction that stopped the machine, or
  // that was to run next (Budget, Interrupt); -1 where there is none.
  int32_t routine = -1;
  int32_t index = -1;
  // The errno of the first write to standard output that failed, or 0.
  int outputError = 0;
};

// The status `run` ends with after this end: 0 after End and Error, 1 when
// standard output failed, 134 (SIGABRT, as from a shell) after a fault, the
// call depth or the budget, 255 when memory ran out, 130 (SIGINT) after an
// interrupt.
int32_t exitStatus(StopKind kind);

// The end of a run on m by the stop s: what s prints goes to m's output,
// which is written out; the place is m's placePc where the stop has one.
Result finishRun(Machine& m, const Stop& s);

// Runs body (a tier running m's program); a Stop, or a memory allocation of
// C++ that failed, ends it with its result.
template <class Body>
Result boundedRun(Machine& m, Body body) {
  try {
    body();
  } catch (const Stop& s) {
    return finishRun(m, s);
  } catch (const std::bad_alloc&) {
    Stop s{StopKind::OutOfMemory, 0, "", ""};
    return finishRun(m, s);
  }
  return finishRun(m, Stop{StopKind::End, 0, "", ""});  // bodies do not return
}

}  // namespace tal
