// How the machine ends: a normal exit, an abort after a diagnostic, or the
// out-of-memory report, each after flushing standard output.
#include "runtime/stop.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/output.h"

namespace tal {

namespace {
StopHook hook = nullptr;
DiagnosticReporter reporter = nullptr;
void* reporterContext = nullptr;
const char* tool = "run";

// The text without its line end, for the reporter.
void report(const char* text, bool fatal) {
  if (!reporter) return;
  char tmp[1024];
  std::snprintf(tmp, sizeof tmp, "%s", text);
  size_t n = std::strlen(tmp);
  if (n && tmp[n - 1] == '\n') tmp[n - 1] = '\0';
  reporter(reporterContext, tmp, fatal);
}
}  // namespace

void setDiagnosticReporter(DiagnosticReporter r, void* context) {
  reporter = r;
  reporterContext = context;
}

namespace {
ErrorWriter errorWriter = nullptr;
}

void setErrorWriter(ErrorWriter w) {
  errorWriter = w;
}

void writeError(const char* p, size_t n) {
  // What standard output holds goes first, so that one file or terminal
  // that receives both shows everything in the order it happened.
  outFlush();
  if (errorWriter) {
    errorWriter(p, n);
    return;
  }
  writeAll(2, p, n);
}

void setToolName(const char* name) {
  tool = name;
}

const char* toolName() {
  return tool;
}

void setStopHook(StopHook h) {
  hook = h;
}

namespace {
OutOfMemoryReporter oomReporter = nullptr;
void* oomContext = nullptr;
const volatile int32_t* volatile running = nullptr;
const char* const* routineNames = nullptr;
int32_t routineCount = 0;

// Appends text to buf at *n, cut at size; async-signal-safe.
void append(char* buf, size_t size, size_t* n, const char* text) {
  while (*text && *n < size) buf[(*n)++] = *text++;
}

void appendInt(char* buf, size_t size, size_t* n, int32_t v) {
  char digits[12];
  size_t k = 0;
  auto u = static_cast<uint32_t>(v);
  if (v < 0) {
    append(buf, size, n, "-");
    u = 0u - u;
  }
  do {
    digits[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (k && *n < size) buf[(*n)++] = digits[--k];
}

}  // namespace

void setOutOfMemoryReporter(OutOfMemoryReporter r, void* context) {
  oomReporter = r;
  oomContext = context;
}

void setRunningRoutine(const volatile int32_t* routine, const char* const* names, int32_t count) {
  running = nullptr;
  routineNames = names;
  routineCount = names ? count : 0;
  running = routine;
}

size_t formatSignalLine(int sig, char* line, size_t size) {
  const volatile int32_t* routine = running;
  if (!routine || size == 0) return 0;
  const char* name = sig == SIGTERM  ? "SIGTERM"
                     : sig == SIGINT ? "SIGINT"
                     : sig == SIGHUP ? "SIGHUP"
                                     : nullptr;
  size_t n = 0;
  append(line, size, &n, tool);
  append(line, size, &n, ": routine ");
  int32_t r = *routine;
  if (r >= 0 && r < routineCount && routineNames[r][0])
    append(line, size, &n, routineNames[r]);
  else
    appendInt(line, size, &n, r);
  append(line, size, &n, ": stopped by ");
  if (name) {
    append(line, size, &n, name);
  } else {
    append(line, size, &n, "signal ");
    appendInt(line, size, &n, sig);
  }
  if (n == size) --n;
  line[n++] = '\n';
  return n;
}

void writeSignalLine(int sig) {
  char line[kSignalLineBytes];
  size_t n = formatSignalLine(sig, line, sizeof line);
  if (n) writeAll(2, line, n);
}

void stopExit(int status) {
  running = nullptr;
  status = outFinish(status);
  if (hook) hook(StopKind::Exit, status);
  std::exit(status);
}

void stopAbort() {
  running = nullptr;
  outFlush();
  if (hook) hook(StopKind::Abort, 134);
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  std::abort();
}

void outOfMemory() {
  // The reporter's own allocations may end up here again: the report has
  // been written by then.
  static bool reported = false;
  if (reported) std::_Exit(-1);
  running = nullptr;
  outFlush();
  static const char msg[] = "Virtual memory exceeded in `new'\n";
  if (hook) hook(StopKind::OutOfMemory, 255);
  reported = true;
  // write(2) needs no memory, unlike stdio on an unbuffered first use.
  writeAll(2, msg, sizeof msg - 1);
  if (oomReporter) oomReporter(oomContext);
  std::_Exit(-1);
}

void fatalReported(const char* printed, const char* message) {
  outBytes(printed, std::strlen(printed));
  report(message, true);
  stopAbort();
}

namespace {
// A diagnostic of fatal or warning: the line on standard output, then the
// reporter.
void diagnose(bool stop, const char* fmt, va_list ap) {
  char tmp[1024];
  std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  outBytes(tmp, std::strlen(tmp));
  report(tmp, stop);
}
}  // namespace

void fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  diagnose(true, fmt, ap);
  va_end(ap);
  stopAbort();
}

void warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  diagnose(false, fmt, ap);
  va_end(ap);
  endIfWriteFailed();
}

}  // namespace tal
