// Buffered standard output: one buffer for everything the machine prints,
// written out when full, at every end, and line by line on a terminal.
#include "runtime/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "runtime/stop.h"

namespace tal {

namespace {

constexpr size_t kBufferSize = 1 << 16;
char buffer[kBufferSize];
size_t used = 0;
OutputSink sink = nullptr;
// The errno of the first write to standard output that failed, 0 while none
// has. After a failure nothing more is written: what follows would land
// after a gap. The program ends at its next line (endIfWriteFailed), and
// every other end reports the failure.
int failedWrite = 0;

// Waits until the descriptor takes more bytes (it was left non-blocking by
// whoever gave it to us); false, errno set, if that cannot be waited for.
bool waitWritable(int fd) {
  pollfd pfd{fd, POLLOUT, 0};
  while (::poll(&pfd, 1, -1) < 0)
    if (errno != EINTR) return false;
  return true;
}

// The stopping signals, once flushOnSignals has set their handler. They are
// held back while the buffer is written out, so that the handler never
// writes bytes a second time.
bool signalsHandled = false;
sigset_t stopSignals;

struct HoldSignals {
  sigset_t old;
  HoldSignals() {
    if (signalsHandled) ::sigprocmask(SIG_BLOCK, &stopSignals, &old);
  }
  ~HoldSignals() {
    if (signalsHandled) ::sigprocmask(SIG_SETMASK, &old, nullptr);
  }
};

void onSignal(int sig) {
  int saved = errno;
  if (!sink && used && failedWrite == 0) writeAll(1, buffer, used);
  writeSignalLine(sig);  // where the program was, on standard error
  // Only now the defaults again: a second stopping signal (timeout(1) sends
  // one to the process and one to its group) is held back until here, as
  // every stopping signal is while the handler runs, where a default one
  // would end the process at once, blocked or not, and lose the output.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int stop : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&stopSignals, stop)) ::sigaction(stop, &dfl, nullptr);
  errno = saved;
  // Blocked while the handler runs, the signal ends the process as soon as
  // it returns.
  ::raise(sig);
}

void writeOut(const char* p, size_t n) {
  if (sink) {
    sink(p, n);
    return;
  }
  if (failedWrite == 0 && !writeAll(1, p, n)) failedWrite = errno;
}

}  // namespace

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd)) continue;
      return false;
    }
    if (w == 0) {  // no progress and no reason: do not spin
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void outFlush() {
  HoldSignals hold;
  if (used) writeOut(buffer, used);
  used = 0;
}

void flushOnSignals() {
  sigemptyset(&stopSignals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    // A signal ignored by the parent (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&stopSignals, sig);
  }
  // The handler runs once, with every stopping signal held back.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_mask = stopSignals;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&stopSignals, sig)) ::sigaction(sig, &sa, nullptr);
  signalsHandled = true;
}

void outBytes(const char* p, size_t n) {
  if (n > kBufferSize - used) {
    outFlush();
    if (n >= kBufferSize) {
      HoldSignals hold;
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
  endIfWriteFailed();
}

void endIfWriteFailed() {
  if (failedWrite != 0) stopExit(1);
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
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof tmp) {
    outBytes(tmp, static_cast<size_t>(n));
  } else if (n >= 0) {  // longer than the buffer: format it again, whole
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    outBytes(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

void outFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  outFormatV(fmt, ap);
  va_end(ap);
}

int outputError() {
  return failedWrite;
}

int outFinish(int status) {
  outFlush();
  // What went through stdio (--help, --version) counts too.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && failedWrite == 0)
    failedWrite = errno ? errno : EIO;
  if (failedWrite == 0) return status;
  std::string line = std::string("Can't write standard output: ") + std::strerror(failedWrite) + "\n";
  writeAll(2, line.data(), line.size());
  return status != 0 ? status : 1;
}

void setOutputSink(OutputSink s) {
  outFlush();
  sink = s;
}

}  // namespace tal
