#pragma once
// How a run of the machine ends. Every end — the end and error
// instructions, a fault, an operation's diagnostic, out of memory, the call
// depth, the instruction budget, an interrupt, a standard output that
// failed for good — is a Stop thrown where it happens and caught where the
// run began (engine/run.h), which turns it into the run's result. Nothing
// here prints, exits or aborts: what the process does with the end is its
// host's business (`run` prints and ends exactly as the machine always
// ends, tools/common/host.h).
//
// The operations that unwind through a Stop free what they were building,
// so that a machine's memory count returns to what it held. A Stop never
// passes through generated code: its guards catch it (engine/native/guard.h).
#include <cstddef>
#include <cstdint>

namespace tal {

enum class StopKind : int32_t {
  End,           // the end instruction
  Error,         // the error instruction; code is its error code
  Fault,         // a fault or an operation's diagnostic
  OutOfMemory,   // the memory limit, or the host, refused a block
  CallDepth,     // a call beyond the machine's call depth
  Budget,        // the instruction budget is used up
  Interrupt,     // interrupted from outside (Machine::interrupt)
  OutputFailed,  // standard output failed for good; code is the errno
};

struct Stop {
  StopKind kind;
  int32_t code;
  // What the machine prints on standard output for this end, as it prints
  // it (the fault line with its place, "Can't add integer, sequence\n",
  // "Can't remainder x, 0" without a line end); empty for the others.
  char printed[400];
  // What went wrong in words, without a line end ("Can't movsi index 4,
  // size 3", "ret with no active call"); empty for End and Error.
  char message[256];
};

// Throws the Stop.
[[noreturn]] void stop(StopKind kind, int32_t code, const char* printed, const char* message);
// A fault or an operation's diagnostic: `printed` for standard output as it
// is, `message` its words without the line end.
[[noreturn]] void fatalReported(const char* printed, const char* message);
// The same from a format: the line is printed, and the message is the line
// without its line end.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The out-of-memory stop: "Virtual memory exceeded in `new'".
[[noreturn]] void outOfMemory();

inline constexpr char kOutOfMemoryMessage[] = "Virtual memory exceeded in `new'";

}  // namespace tal
