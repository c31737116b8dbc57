// Buffered standard error for run-trace and run-debug.
#include "tools/trace/errstream.h"


#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/output.h"

namespace tal::trace {

namespace {

char errBuffer[1 << 16];
size_t errUsed = 0;

void outputSink(const char* p, size_t n) {
  errFlush();
  writeAll(1, p, n);  // as the machine writes it without a sink
}

}  // namespace

void errFlush() {
  writeAll(2, errBuffer, errUsed);
  errUsed = 0;
}

void errPut(const char* p, size_t n) {
  if (n > sizeof errBuffer - errUsed) {
    errFlush();
    if (n >= sizeof errBuffer) {
      writeAll(2, p, n);
      return;
    }
  }
  std::memcpy(errBuffer + errUsed, p, n);
  errUsed += n;
}

void errPut(const std::string& s) {
  errPut(s.data(), s.size());
}

void errFormat(const char* fmt, ...) {
  char tmp[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n > 0) errPut(tmp, std::min(static_cast<size_t>(n), sizeof tmp - 1));
}

void interleaveOutput() {
  setOutputSink(outputSink);
}

}  // namespace tal::trace
