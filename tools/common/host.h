#pragma once
// The process around a machine, as `run`, `run-trace` and `run-debug` are:
// the machine's standard output on file descriptor 1, the stopping signals,
// the lines on standard error that name places, the load with its progress
// lines, and the end of the process made of the machine's result, exactly
// as the machine has its process end: exit status, abort without a core
// file, the out-of-memory report. The machine's library does none of this
// (it prints nothing, exits never and installs no signal handler); its
// hosts do, and these are the tools'.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/result.h"
#include "machine/machine.h"

namespace tal::host {

// The tool's name, the first word of its lines on standard error ("run").
void setToolName(const char* name);
const char* toolName();

// Makes m the machine of this process: its output goes to file descriptor 1
// through a writer that a stopping signal cannot tear; SIGTERM, SIGINT and
// SIGHUP (unless ignored when the process started) write out what it has
// printed, then, while its program runs, the routine it is in ("TOOL:
// routine R: stopped by SIGTERM"), and end the process as the signal does;
// a relational comparison's warning gets its place line once per place.
void attach(Machine& m);

// "TOOL: routine R: stopped by SIGTERM" into line (cut at size, which
// kSignalLineBytes always holds), R the running routine's name or number;
// its length, 0 when no program is running. Safe in a signal handler.
inline constexpr size_t kSignalLineBytes = 160;
size_t formatSignalLine(int sig, char* line, size_t size);

// Standard error for the tool's lines, after what the machine's output
// holds (so that the two keep their order where they meet). A tool that
// buffers its standard error installs its writer.
using ErrorWriter = void (*)(const char* p, size_t n);
void setErrorWriter(ErrorWriter writer);
void writeError(const std::string& line);

// As `run` does before running: the progress lines (unless quiet) on the
// machine's output, the memory limit of the host unless one was set, and
// the load of the file ("-": standard input). 0 when the program is ready
// to run, else the status to end with (the diagnostic has been written on
// standard output and on standard error).
//
// `ready`, when given, is asked once the program is loaded, before any
// progress line is written: a tool checks there what its options say of
// the program (a label to trace from). When it returns false (having said
// why), startMachine returns 2 with nothing on standard output. The
// progress lines are written all the same before anything else that comes
// first (a refusal of the file, the debug section's warning); an end while
// loading (out of memory, a stopping signal) then comes without them.
int startMachine(Machine& m, const char* path, bool quiet = false, const std::function<bool()>& ready = {});

// The program starts to run: a stopping signal names its routine from now
// on, by name when the debug section gives one. Memory set aside for the
// out-of-memory end's place line.
void programStarts(Machine& m);

// "TOOL: PLACE (INSTRUCTION): MESSAGE" on standard error (engine/describe.h).
void writePlaceLine(const Machine& m, int32_t routine, int32_t index, const std::string& message);

// Ends the process after the result, as `run` ends: End and Error exit 0;
// a fault, the call depth and the budget print their line on standard
// output (the budget: "step limit of N reached (routine R, instruction
// I)"), name the place on standard error and abort without a core file;
// out of memory writes its report and the place on standard error and
// exits 255; a failed standard output says so and exits 1. That is, for an
// end that is normal (End, Error, OutputFailed) exitWith(r.status), and for
// the others writeEnd, then endAs.
[[noreturn]] void endProcess(Machine& m, const Result& r);
bool endsNormally(const Result& r);
// The lines of an end that is not normal, as endProcess writes them.
void writeEnd(Machine& m, const Result& r);
// The end of the process as the result's kind has it (abort without a core
// file, the out-of-memory status, or exit with status).
[[noreturn]] void endAs(const Result& r, int status);

// The out-of-memory end from anywhere (new's handler): the report, and the
// place when the program runs.
[[noreturn]] void outOfMemoryEnd();

// A normal end with this status (before a run, or after one): writes out
// the machine's output and what went through stdio; when a write to
// standard output failed, "TOOL: Can't write standard output: REASON" on standard
// error and a failure status (status itself if it is one, else 1).
[[noreturn]] void exitWith(int status);
// The status exitWith would end with, for a tool that ends otherwise.
int finishStatus(int status);

}  // namespace tal::host
