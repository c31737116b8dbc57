#pragma once
// How the machine ends. The process ends in one of three ways: a normal exit
// (END, ERR, a loader error, the usage line), an abort after a diagnostic, or
// the out-of-memory report. Standard output is flushed first in every case;
// a normal end after a failed write to standard output says so on standard
// error and ends with a failure status instead (runtime/output.h).
//
// Embedders (the fuzz harness, the unit tests, the tracer) install a StopHook
// to see the end before it happens, or to turn it into a C++ exception so that
// one process can run many programs.
#include <cstddef>
#include <cstdint>

namespace tal {

enum class StopKind { Exit, Abort, OutOfMemory };

// Called before the process ends. It may throw to unwind instead; if it
// returns, the process ends as the kind says.
using StopHook = void (*)(StopKind kind, int status);
void setStopHook(StopHook hook);

[[noreturn]] void stopExit(int status);
// An abort keeps its SIGABRT status but writes no core file: a fault of the
// program is not a crash of the machine.
[[noreturn]] void stopAbort();
// "Virtual memory exceeded in `new'" on standard error, exit status -1.
// The reporter, if one is set, then writes its own line (the place of the
// end); should it run out of memory itself, the process just ends.
[[noreturn]] void outOfMemory();
using OutOfMemoryReporter = void (*)(void* context);
void setOutOfMemoryReporter(OutOfMemoryReporter reporter, void* context);

// The routine the program runs, read by the stopping signals' handler
// (runtime/output.h) while set: the machine points it at its current
// routine number when the program starts, and every end clears it. names,
// when given, holds count routines' names ("" for none), which must stay
// while set.
void setRunningRoutine(const volatile int32_t* routine, const char* const* names = nullptr,
                       int32_t count = 0);
// "TOOL: routine R: stopped by SIGTERM" on standard error, R the routine's
// name or number (write(2) only; safe in a signal handler), or nothing when
// no program is running.
void writeSignalLine(int sig);
// The same line into buf (cut at size, which kSignalLineBytes always holds);
// its length, 0 when no program is running. Safe in a signal handler.
inline constexpr size_t kSignalLineBytes = 160;
size_t formatSignalLine(int sig, char* buf, size_t size);

// A diagnostic line on standard output, then the abnormal end.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with the text printed and the message reported apart: `printed`
// goes to standard output as it is, `message` (no line end) to the reporter.
[[noreturn]] void fatalReported(const char* printed, const char* message);
// A diagnostic line on standard output that does not stop the program.
void warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sees every diagnostic of fatal and warning, with its text (no line end):
// the machine installs one that writes the place on standard error. It must
// return; the process then ends (fatal) or goes on (warning).
using DiagnosticReporter = void (*)(void* context, const char* message, bool fatal);
void setDiagnosticReporter(DiagnosticReporter reporter, void* context);

// Standard error for the machine's own lines (write(2) by default), after
// writing out what standard output holds, so that the two keep their order
// where they meet (`run p.bin > log 2>&1`, a terminal). A tool that buffers
// its standard error installs its writer, so that the lines keep their
// order among its own.
using ErrorWriter = void (*)(const char* p, size_t n);
void setErrorWriter(ErrorWriter writer);
void writeError(const char* p, size_t n);

// The tool's name, the first word of its lines on standard error ("run").
void setToolName(const char* name);
const char* toolName();

}  // namespace tal
