// Buffered standard output: one buffer for everything the machine prints,
// written out when full, at every end, and line by line on a terminal.
#include "runtime/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tal {

namespace {

constexpr size_t kBufferSize = 1 << 16;
char buffer[kBufferSize];
size_t used = 0;
OutputSink sink = nullptr;

void writeOut(const char* p, size_t n) {
  if (sink) {
    sink(p, n);
    return;
  }
  writeAll(1, p, n);  // nowhere left to report a broken standard output
}

}  // namespace

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void outFlush() {
  if (used) writeOut(buffer, used);
  used = 0;
}

void outBytes(const char* p, size_t n) {
  if (n > kBufferSize - used) {
    outFlush();
    if (n >= kBufferSize) {
      writeOut(p, n);
      return;
    }
  }
  std::memcpy(buffer + used, p, n);
  used += n;
}

void outLineEnd() {
  static const bool terminal = ::isatty(1) == 1;
  outChar('\n');
  if (terminal && !sink) outFlush();
}

void outChar(char c) {
  if (used == kBufferSize) outFlush();
  buffer[used++] = c;
}

void outInt(int32_t v) {
  char tmp[16];
  char* e = tmp + sizeof tmp;
  char* p = e;
  // Work in unsigned so that -2147483648 needs no special case.
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  outBytes(p, static_cast<size_t>(e - p));
}

void outAtom(double v) {
  // "%f" of the largest double has 309 digits before the point.
  char tmp[400];
  int n = std::snprintf(tmp, sizeof tmp, "%f", v);
  outBytes(tmp, static_cast<size_t>(n));
}

void outFormatV(const char* fmt, va_list ap) {
  char tmp[1024];
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  if (n < 0) return;
  outBytes(tmp, static_cast<size_t>(n) < sizeof tmp ? static_cast<size_t>(n) : sizeof tmp - 1);
}

void outFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  outFormatV(fmt, ap);
  va_end(ap);
}

void setOutputSink(OutputSink s) {
  outFlush();
  sink = s;
}

}  // namespace tal
