// How the machine ends: a normal exit, an abort after a diagnostic, or the
// out-of-memory report, each after flushing standard output.
#include "runtime/stop.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/output.h"

namespace tal {

namespace {
StopHook hook = nullptr;
}

void setStopHook(StopHook h) {
  hook = h;
}

void stopExit(int status) {
  outFlush();
  if (hook) hook(StopKind::Exit, status);
  std::exit(status);
}

void stopAbort() {
  outFlush();
  if (hook) hook(StopKind::Abort, 134);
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

void fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  outFormatV(fmt, ap);
  va_end(ap);
  stopAbort();
}

}  // namespace tal
