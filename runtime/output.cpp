// The standard output of one machine: one buffer and its sink.
#include "runtime/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/stop.h"

namespace tal {

namespace {

// The default sink: file descriptor 1.
void writeStandardOutput(void*, Output& out) {
  if (writeAll(1, out.data(), out.size()))
    out.clear();
  else
    out.fail(errno);
}

}  // namespace

bool writeAll(int fd, const char* p, size_t n, void (*before)(const char* p, size_t n)) {
  while (n > 0) {
    if (before) before(p, n);
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    } else if (w == 0) {  // no progress and no reason: do not spin
      errno = EIO;
    }
    return false;
  }
  return true;
}

Output::Output() : sink_(writeStandardOutput), lines_(::isatty(1) == 1) {}

Output::~Output() {
  delete[] buffer_;
}

void Output::setSink(Sink to, void* context, bool lines) {
  flush();
  sink_ = to ? to : writeStandardOutput;
  context_ = to ? context : nullptr;
  lines_ = to ? lines : ::isatty(1) == 1;
}

void Output::flush() {
  if (!used_) return;
  if (error_) {  // nothing more is written after a failure
    used_ = 0;
    return;
  }
  sink_(context_, *this);
  used_ = 0;  // written, or lost with the failure
}

void Output::fail(int error) {
  if (!error_) error_ = error ? error : EIO;
  used_ = 0;
}

void Output::makeRoom() {
  if (buffer_) {
    flush();
    return;
  }
  buffer_ = new char[kBufferSize];
  room_ = kBufferSize;
}

void Output::bytes(const char* p, size_t n) {
  if (!buffer_) makeRoom();
  while (n > kBufferSize - used_) {
    size_t k = kBufferSize - used_;
    std::memcpy(buffer_ + used_, p, k);
    used_ = kBufferSize;
    p += k;
    n -= k;
    flush();
  }
  std::memcpy(buffer_ + used_, p, n);
  used_ += n;
}

void Output::lineEnd() {
  put('\n');
  if (lines_) flush();
  checkFailed();
}

void Output::checkFailed() {
  if (error_) {
    char text[128];
    stop(StopKind::OutputFailed, error_, "", strerror_r(error_, text, sizeof text));
  }
}

void Output::integer(int32_t v) {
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
  bytes(p, static_cast<size_t>(e - p));
}

void Output::atom(double v) {
  // "%f" of the largest double has 309 digits before the point.
  char tmp[400];
  int n = std::snprintf(tmp, sizeof tmp, "%f", v);
  bytes(tmp, static_cast<size_t>(n));
}

void Output::formatV(const char* fmt, va_list ap) {
  char tmp[1024];
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof tmp) {
    bytes(tmp, static_cast<size_t>(n));
  } else if (n >= 0) {  // longer than the buffer: format it again, whole
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    bytes(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

void Output::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  formatV(fmt, ap);
  va_end(ap);
}

}  // namespace tal
