#pragma once
// Standard error, buffered, for the tools that write a line per instruction
// (run-trace) or talk to the user while the program runs (run-debug). One
// write(2) per line would dominate a traced run, so lines collect here and
// go out when the buffer fills, before any of the program's own output (see
// interleaveOutput) and when the process ends.
#include <cstddef>
#include <string>

namespace tal::trace {

void errPut(const char* p, size_t n);
void errPut(const std::string& s);
void errFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void errFlush();

// From now on the machine's standard output goes out through here: what was
// written to standard error before comes first, so that the two streams
// interleave in order when they share a terminal or file. The bytes written
// to standard output stay exactly those `run` writes.
void interleaveOutput();

}  // namespace tal::trace
