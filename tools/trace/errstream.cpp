// Buffered standard error for run-trace and run-debug.
#include "tools/trace/errstream.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/output.h"
#include "tools/common/host.h"

namespace tal::trace {

namespace {

char errBuffer[1 << 16];
size_t errUsed = 0;
// The errno of the first failed write to standard error; 0 while none has
// failed.
int errFailed = 0;
void (*failureHandler)(int) = nullptr;
Output* interleaved = nullptr;  // the machine's output, once it goes through here

void writeErr(const char* p, size_t n) {
  if (errFailed || writeAll(2, p, n)) return;
  errFailed = errno;
  if (failureHandler) failureHandler(errFailed);
}

void outputSink(void*, Output& out) {
  errFlush();
  if (writeAll(1, out.data(), out.size()))
    out.clear();
  else
    out.fail(errno);
}

}  // namespace

void errFlush() {
  size_t n = errUsed;
  errUsed = 0;
  writeErr(errBuffer, n);
}

void errPut(const char* p, size_t n) {
  if (n > sizeof errBuffer - errUsed) {
    errFlush();
    if (n >= sizeof errBuffer) {
      writeErr(p, n);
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

void interleaveOutput(Machine& m) {
  interleaved = &m.out;
  m.out.setSink(outputSink, nullptr, m.out.lines());
}

void onErrorStreamFailure(void (*handler)(int)) {
  failureHandler = handler;
}

void reportWriteFailure(const std::string& file, int error) {
  errPut(std::string(host::toolName()) + ": Can't write " + file + ": " + std::strerror(error) + "\n");
}

int finishStreams(int status) {
  if (interleaved) interleaved->flush();
  errFlush();
  // Said on the stream that failed: it may take it after all (a full disk
  // that has room again), and nowhere else is there to say it.
  if (errFailed) {
    std::string line =
        std::string(host::toolName()) + ": Can't write standard error: " + std::strerror(errFailed) + "\n";
    writeAll(2, line.data(), line.size());
  }
  return status == 0 && errFailed ? 1 : status;
}

}  // namespace tal::trace
