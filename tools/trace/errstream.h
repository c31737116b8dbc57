#pragma once
// Standard error, buffered, for the tools that write a line per instruction
// (run-trace) or talk to the user while the program runs (run-debug). One
// write(2) per line would dominate a traced run, so lines collect here and
// go out when the buffer fills, before any of the program's own output (see
// interleaveOutput) and when the process ends.
//
// A write that fails is remembered (the first one, per stream) and nothing
// more is written to that stream: the tool's end reports it
// (finishStreams), so that lost output is never a success.
#include <cstddef>
#include <string>

#include "machine/machine.h"

namespace tal::trace {

void errPut(const char* p, size_t n);
void errPut(const std::string& s);
void errFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void errFlush();

// From now on the machine's standard output goes out through here: what was
// written to standard error before comes first, so that the two streams
// interleave in order when they share a terminal or file. The bytes written
// to standard output stay exactly those `run` writes.
void interleaveOutput(Machine& m);

// Called once, at the first failed write to standard error (errno given);
// none by default.
void onErrorStreamFailure(void (*handler)(int error));

// For a normal end with this status: writes out the machine's output and
// standard error, and when a write to standard error failed says "Can't
// write standard error: REASON" on it; then the status to end with: status
// itself, or 1 where it was 0 and standard error failed. (A failed standard
// output is the host's to report: tools/common/host.h.)
int finishStreams(int status);

// Says "TOOL: Can't write FILE: REASON" on standard error (buffered, as
// every line here).
void reportWriteFailure(const std::string& file, int error);

}  // namespace tal::trace
