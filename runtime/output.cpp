// Buffered standard output: one buffer for everything the machine prints,
// written out when full, at every end, and line by line on a terminal.
#include "runtime/output.h"

#include <poll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// ---- Stopping signals ------------------------------------------------------
// The stopping signals whose handler flushOnSignals has set.
sigset_t stopSignals;
// Set while writeOut's loop may be inside a write to standard output: the
// handler then only leaves the signal's number in pendingStop and returns,
// the write returns (interrupted, or done), and the loop ends the process
// knowing exactly which bytes were written, so none is written twice.
volatile sig_atomic_t writing = 0;
volatile sig_atomic_t pendingStop = 0;

// The end by a stopping signal writes what the program printed for at most
// kFlushMillis, then the signal's line for at most kLineMillis more (the
// reader of either may have stalled); a further stopping signal ends
// the process at once, except in the first kGraceMillis, where it is taken
// for the same one (timeout(1) sends its signal to the process and to its
// group) and dropped.
constexpr long kFlushMillis = 1000;
constexpr long kGraceMillis = 100;
constexpr long kLineMillis = 100;  // the line's own time, after the output's

long millisSince(const timespec& t0) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
}

// SIGALRM only interrupts a write that blocks (no SA_RESTART).
void onAlarm(int) {}

void setAlarm(long millis) {
  itimerval t{};
  t.it_value.tv_sec = millis / 1000;
  t.it_value.tv_usec = static_cast<suseconds_t>(millis % 1000 * 1000);
  ::setitimer(ITIMER_REAL, &t, nullptr);
}

struct SignalEnd {
  timespec start;
  bool released = false;  // a stopping signal now ends the process at once
};

void setStopHandlers(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int stop : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&stopSignals, stop)) ::sigaction(stop, &sa, nullptr);
}

// Past the grace: a stopping signal that came meanwhile is dropped (setting
// SIG_IGN discards a pending one), and any that comes from now on ends the
// process at once.
void releaseStops(SignalEnd& e) {
  setStopHandlers(SIG_IGN);
  setStopHandlers(SIG_DFL);
  ::sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
  e.released = true;
}

// Writes what fd takes of p[0..n) until `until` (in milliseconds since the
// end began); all of it unless the reader stalls.
void writeBounded(SignalEnd& e, int fd, const char* p, size_t n, long until) {
  while (n > 0) {
    long t = millisSince(e.start);
    if (t >= until) break;
    if (!e.released && t >= kGraceMillis) releaseStops(e);
    long left = (e.released ? until : std::min(until, kGraceMillis)) - t;
    setAlarm(left);
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, static_cast<int>(left));
    } else if (!(w < 0 && errno == EINTR)) {
      break;
    }
  }
  setAlarm(0);
}

// Ends the process by the stopping signal sig, after writing p[0..n), what
// standard output still holds, and the signal's line on standard error,
// within the bounds above. Safe in a signal handler.
void endBySignal(int sig, const char* p, size_t n) {
  ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);  // as while the handler runs
  SignalEnd e;
  ::clock_gettime(CLOCK_MONOTONIC, &e.start);
  struct sigaction alarm {};
  alarm.sa_handler = onAlarm;
  sigemptyset(&alarm.sa_mask);
  ::sigaction(SIGALRM, &alarm, nullptr);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  if (!sink && failedWrite == 0) writeBounded(e, 1, p, n, kFlushMillis);
  char line[kSignalLineBytes];
  size_t k = formatSignalLine(sig, line, sizeof line);  // where the program was
  writeBounded(e, 2, line, k, millisSince(e.start) + kLineMillis);
  setStopHandlers(SIG_DFL);
  // Delivered as soon as it is unblocked: the process ends here.
  ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

void onSignal(int sig) {
  if (writing) {
    pendingStop = sig;
    return;
  }
  int saved = errno;
  endBySignal(sig, buffer, used);
  errno = saved;
}

// The one write loop: all n bytes, waiting (poll) while a descriptor left
// non-blocking by whoever gave it to us would block; false, errno set, when
// a write fails. With watchStops (standard output), a stopping signal that
// came during a write ends the process here, once the write has returned.
bool writeLoop(int fd, const char* p, size_t n, bool watchStops) {
  while (n > 0) {
    if (watchStops && pendingStop) endBySignal(pendingStop, p, n);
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

// Standard output through the write loop, with `writing` set around it.
bool writeStdout(const char* p, size_t n) {
  writing = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  bool ok = writeLoop(1, p, n, true);
  int saved = errno;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  writing = 0;
  if (pendingStop) endBySignal(pendingStop, nullptr, 0);
  errno = saved;
  return ok;
}

void writeOut(const char* p, size_t n) {
  if (sink) {
    sink(p, n);
    return;
  }
  if (failedWrite == 0 && !writeStdout(p, n)) failedWrite = errno;
}

}  // namespace

bool writeAll(int fd, const char* p, size_t n) {
  return writeLoop(fd, p, n, false);
}

void outFlush() {
  if (!used) return;
  // The bytes become the write loop's before the buffer lets them go, so
  // that a stopping signal in between writes them exactly once.
  writing = !sink && failedWrite == 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  size_t n = used;
  used = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  writeOut(buffer, n);
}

void flushOnSignals() {
  sigemptyset(&stopSignals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    // A signal ignored by the parent (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&stopSignals, sig);
  }
  // The handler runs with every stopping signal held back, and without
  // SA_RESTART, so that a write blocked on a stalled reader returns to its
  // loop.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_mask = stopSignals;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&stopSignals, sig)) ::sigaction(sig, &sa, nullptr);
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
  std::string line =
      std::string(toolName()) + ": Can't write standard output: " + std::strerror(failedWrite) + "\n";
  writeAll(2, line.data(), line.size());
  return status != 0 ? status : 1;
}

void setOutputSink(OutputSink s) {
  outFlush();
  sink = s;
}

}  // namespace tal
