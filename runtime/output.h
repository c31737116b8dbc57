#pragma once
// Buffered standard output. Everything the machine prints on standard output
// goes through one buffer; it is written out when full, before every exit or
// abort, and on demand.
//
// A write that fails is remembered (the first one) and nothing more is
// written, and the program ends at its next line; a descriptor that would
// block is waited for, so nothing is lost.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace tal {

void outBytes(const char* p, size_t n);
void outChar(char c);
void outInt(int32_t v);               // "%d"
void outAtom(double v);               // "%f"
void outFormat(const char* fmt, ...)  // printf-style
    __attribute__((format(printf, 1, 2)));
void outFormatV(const char* fmt, va_list ap);
void outFlush();
// A line end; on a terminal the line is written out at once, so that a
// running program's output appears as it is printed. Then endIfWriteFailed.
void outLineEnd();
// When a write to standard output has failed, ends the process as a normal
// end would after it (stopExit(1): "TOOL: Can't write standard output: REASON",
// status 1): a write fails only for good (a full disk, a closed descriptor,
// EPIPE with SIGPIPE ignored, EIO), since one that would block is waited
// for, so nothing more can be written and a program that goes on printing
// must not run on unseen. The print service and the warnings call it after
// each line.
void endIfWriteFailed();

// Writes all n bytes to the descriptor, waiting while it would block; false
// (errno set) when a write fails. Every writer of the machine and its tools
// uses this one loop.
bool writeAll(int fd, const char* p, size_t n);
// The errno of the first failed write to standard output, or 0.
int outputError();
// For a normal end with this status: flushes, and when a write has failed
// says "TOOL: Can't write standard output: REASON" on standard error and gives a
// failure status (status itself if it is one already, else 1).
int outFinish(int status);

// On SIGTERM, SIGINT and SIGHUP: write out what the program has printed,
// then end as the signal would have ended the process.
void flushOnSignals();

// Tests and tools capture the machine's standard output instead of writing it
// to file descriptor 1. A null sink restores the default.
using OutputSink = void (*)(const char* p, size_t n);
void setOutputSink(OutputSink sink);

}  // namespace tal
