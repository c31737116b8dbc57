#pragma once
// How the machine ends. The process ends in one of three ways: a normal exit
// (END, ERR, a loader error, the usage line), an abort after a diagnostic, or
// the out-of-memory report. Standard output is flushed first in every case.
//
// Embedders (the fuzz harness, the unit tests, the tracer) install a StopHook
// to see the end before it happens, or to turn it into a C++ exception so that
// one process can run many programs.
#include <cstdint>

namespace tal {

enum class StopKind { Exit, Abort, OutOfMemory };

// Called before the process ends. It may throw to unwind instead; if it
// returns, the process ends as the kind says.
using StopHook = void (*)(StopKind kind, int status);
void setStopHook(StopHook hook);

[[noreturn]] void stopExit(int status);
[[noreturn]] void stopAbort();
// "Virtual memory exceeded in `new'" on standard error, exit status -1.
[[noreturn]] void outOfMemory();

// A diagnostic line on standard output, then the abnormal end.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tal
