// How the machine ends: a normal exit, an abort after a diagnostic, or the
// out-of-memory report, each after flushing standard output.
#include "runtime/stop.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/output.h"

namespace tal {

namespace {
StopHook hook = nullptr;
DiagnosticReporter reporter = nullptr;
const char* tool = "run";

// The text without its line end, for the reporter.
void report(const char* text, bool fatal) {
  if (!reporter) return;
  char tmp[1024];
  std::snprintf(tmp, sizeof tmp, "%s", text);
  size_t n = std::strlen(tmp);
  if (n && tmp[n - 1] == '\n') tmp[n - 1] = '\0';
  reporter(tmp, fatal);
}
}  // namespace

void setDiagnosticReporter(DiagnosticReporter r) {
  reporter = r;
}

namespace {
ErrorWriter errorWriter = nullptr;
}

void setErrorWriter(ErrorWriter w) {
  errorWriter = w;
}

void writeError(const char* p, size_t n) {
  if (errorWriter) {
    errorWriter(p, n);
    return;
  }
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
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

void stopExit(int status) {
  status = outFinish(status);
  if (hook) hook(StopKind::Exit, status);
  std::exit(status);
}

void stopAbort() {
  outFlush();
  if (hook) hook(StopKind::Abort, 134);
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  std::abort();
}

void outOfMemory() {
  outFlush();
  static const char msg[] = "Virtual memory exceeded in `new'\n";
  if (hook) hook(StopKind::OutOfMemory, 255);
  // write(2) needs no memory, unlike stdio on an unbuffered first use.
  ssize_t ignored = ::write(2, msg, sizeof msg - 1);
  (void)ignored;
  std::_Exit(-1);
}

void fatalReported(const char* printed, const char* message) {
  outBytes(printed, std::strlen(printed));
  report(message, true);
  stopAbort();
}

void fatal(const char* fmt, ...) {
  char tmp[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  fatalReported(tmp, tmp);
}

void warning(const char* fmt, ...) {
  char tmp[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  outBytes(tmp, std::strlen(tmp));
  report(tmp, false);
}

}  // namespace tal
