// The process around a machine: its standard output, the stopping signals,
// the place lines, the load and the end of the process.
#include "tools/common/host.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <unordered_set>

#include "engine/debuginfo.h"
#include "engine/describe.h"
#include "engine/loader.h"
#include "runtime/input.h"
#include "runtime/memory.h"
#include "runtime/output.h"

namespace tal::host {

namespace {

const char* tool = "run";
Machine* machine = nullptr;  // the attached machine
ErrorWriter errorWriter = nullptr;

// ---- Stopping signals ------------------------------------------------------
// The stopping signals whose handler attach has set.
sigset_t stopSignals;
// Set while the output's writer may be inside a write to standard output:
// the handler then only leaves the signal's number in pendingStop and
// returns, the write returns (interrupted, or done), and the writer ends the
// process knowing exactly which bytes were written, so none is written
// twice.
volatile sig_atomic_t writing = 0;
volatile sig_atomic_t pendingStop = 0;
// While the program runs: its current routine, and the routines' names
// ("" for none), for the signal's line.
const volatile int32_t* volatile running = nullptr;
const char* const* routineNames = nullptr;
int32_t routineCount = 0;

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
  if (machine && machine->out.error() == 0) writeBounded(e, 1, p, n, kFlushMillis);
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
  if (machine)
    endBySignal(sig, machine->out.data(), machine->out.size());
  else
    endBySignal(sig, nullptr, 0);
  errno = saved;
}

// Before each write to standard output: a stopping signal that came during
// the last one ends the process now, the bytes still to write with it.
void endIfStopped(const char* p, size_t n) {
  if (pendingStop) endBySignal(pendingStop, p, n);
}

// The machine's output on descriptor 1. The bytes stay in the buffer until
// they are written, and leave it while `writing` is set, so that a stopping
// signal at any point writes them exactly once.
void writeStandardOutput(void*, Output& out) {
  writing = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  bool ok = writeAll(1, out.data(), out.size(), endIfStopped);
  if (ok)
    out.clear();
  else
    out.fail(errno);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  writing = 0;
  if (pendingStop) endBySignal(pendingStop, nullptr, 0);
}

void installStopSignals() {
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

// A relational comparison's warning: its place line, once per place.
void warned(void*, const Machine& m, const char* message) {
  static std::unordered_set<const Instruction*> places;
  const Instruction* pc = m.placePc;
  if (!places.insert(pc).second) return;
  writePlaceLine(m, m.rp, currentIp(m, pc), message);
}

// Memory set aside for the out-of-memory end's place line.
char* reserve = nullptr;

// A diagnostic that ends `run` before the program starts: `text` on
// standard output, where the machine prints, and `message` on standard error
// after the tool's name. Where both streams are the same file (one
// terminal), the second would only repeat the first.
int refuse(Machine& m, const std::string& text, const std::string& message) {
  m.out.format("%s\n", text.c_str());
  m.out.flush();
  struct stat out, err;
  bool same =
      ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  if (!same) writeError(std::string(tool) + ": " + message + "\n");
  return 1;
}

[[noreturn]] void abortWithoutCore() {
  // A fault of the program is not a crash of the machine: SIGABRT, no core
  // file.
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  std::abort();
}

}  // namespace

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

void setToolName(const char* name) {
  tool = name;
}

const char* toolName() {
  return tool;
}

void attach(Machine& m) {
  machine = &m;
  m.out.setSink(writeStandardOutput, nullptr, ::isatty(1) == 1);
  m.onWarning = warned;
  installStopSignals();
}

void setErrorWriter(ErrorWriter writer) {
  errorWriter = writer;
}

void writeError(const std::string& line) {
  if (machine) machine->out.flush();
  if (errorWriter) {
    errorWriter(line.data(), line.size());
    return;
  }
  writeAll(2, line.data(), line.size());
}

void writePlaceLine(const Machine& m, int32_t routine, int32_t index, const std::string& message) {
  writeError(placeLine(m, tool, routine, index, message.c_str()));
}

int startMachine(Machine& m, const char* path, bool quiet, const std::function<bool()>& ready) {
  if (m.heap.limit() == SIZE_MAX) m.heap.setLimit(hostMemoryLimit());
  // With `ready`, the progress lines wait: they are written before anything
  // else is (a refusal, a warning), or once the program is ready, so that a
  // program the tool refuses leaves standard output empty.
  std::string held;
  auto progress = [&](const char* line) {
    if (quiet) return;
    if (ready)
      held += line;
    else
      m.out.format("%s", line);
  };
  auto release = [&] {
    if (!held.empty()) m.out.bytes(held.data(), held.size());
    held.clear();
  };
  try {
    progress("Initalizing opcodes\n");
    std::string reason;
    FILE* f = openInput(path, reason);
    if (!f) {
      release();
      std::string line = "Can't open " + std::string(path) + ": " + reason;
      return refuse(m, line, line);
    }
    progress("Reading file\n");
    try {
      readFile(m, f);
    } catch (const LoadError& e) {
      closeInput(f);
      release();
      return refuse(m, e.describe(), std::string(path) + ": " + e.summary());
    } catch (const ReadError& e) {
      closeInput(f);
      release();
      std::string line = "Can't read " + std::string(path) + ": " + std::strerror(e.error);
      return refuse(m, line, line);
    } catch (...) {
      closeInput(f);
      throw;
    }
    closeInput(f);
    if (!debugWarning(m).empty()) {
      release();
      writeError(std::string(tool) + ": " + path +
                 ": warning: debug section ignored: " + std::string(debugWarning(m)) + "\n");
    }
    if (ready && !ready()) return 2;
    release();
    if (!quiet) {
      m.out.format("Running code");
      m.out.lineEnd();
    }
  } catch (const Stop& s) {
    Result r = finishRun(m, s);
    r.routine = r.index = -1;  // no program runs yet
    endProcess(m, r);
  } catch (const std::bad_alloc&) {
    Result r;
    r.kind = StopKind::OutOfMemory;
    endProcess(m, r);
  }
  return 0;
}

void programStarts(Machine& m) {
  if (!reserve) reserve = static_cast<char*>(std::malloc(64 * 1024));
  // The routines' names, for the signal's line (which cannot ask for them),
  // when the debug section gives them: one pointer a routine, in counted
  // memory. Without a section, or without the memory, the line names the
  // routine by number.
  running = nullptr;
  routineNames = nullptr;
  routineCount = 0;
  if (hasDebugInfo(m)) {
    auto count = static_cast<size_t>(m.nroutines);
    if (auto* names = static_cast<const char**>(m.heap.tryAlloc(count * sizeof(const char*)))) {
      for (int32_t r = 0; r < m.nroutines; ++r) names[r] = routineName(m, r).data();  // each ends in a NUL
      routineNames = names;
      routineCount = m.nroutines;
    }
  }
  running = &m.rp;
}

int finishStatus(int status) {
  int failed = 0;
  if (machine) {
    machine->out.flush();
    failed = machine->out.error();
  }
  // What went through stdio (--help, --version) counts too.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && failed == 0) failed = errno ? errno : EIO;
  if (failed == 0) return status;
  writeError(std::string(tool) + ": Can't write standard output: " + std::strerror(failed) + "\n");
  return status != 0 ? status : 1;
}

void exitWith(int status) {
  running = nullptr;
  std::exit(finishStatus(status));
}

bool endsNormally(const Result& r) {
  return r.kind == StopKind::End || r.kind == StopKind::Error || r.kind == StopKind::OutputFailed;
}

void writeEnd(Machine& m, const Result& r) {
  switch (r.kind) {
    case StopKind::End:
    case StopKind::Error:
    case StopKind::OutputFailed:
      return;
    case StopKind::Budget:
      m.out.format("%s (routine %d, instruction %d)\n", r.message.c_str(), r.routine, r.index + 1);
      [[fallthrough]];
    case StopKind::Fault:
    case StopKind::CallDepth:
    case StopKind::Interrupt:
      running = nullptr;
      writePlaceLine(m, r.routine, r.index, r.message);
      m.out.flush();
      return;
    case StopKind::OutOfMemory:
      break;
  }
  // The report's own allocations may end up here again (new's handler): the
  // report has been written by then.
  static bool reported = false;
  if (reported) std::_Exit(-1);
  reported = true;
  bool placed = running != nullptr && r.routine >= 0;
  running = nullptr;
  m.out.flush();
  // write(2) needs no memory, unlike stdio on an unbuffered first use.
  static const char report[] = "Virtual memory exceeded in `new'\n";
  writeAll(2, report, sizeof report - 1);
  std::free(reserve);
  reserve = nullptr;
  if (placed) writePlaceLine(m, r.routine, r.index, kOutOfMemoryMessage);
}

void endAs(const Result& r, int status) {
  running = nullptr;
  switch (r.kind) {
    case StopKind::Fault:
    case StopKind::CallDepth:
    case StopKind::Budget:
      abortWithoutCore();
    case StopKind::OutOfMemory:
      std::_Exit(-1);
    default:
      std::exit(status);
  }
}

void endProcess(Machine& m, const Result& r) {
  if (endsNormally(r)) exitWith(r.status);
  writeEnd(m, r);
  endAs(r, r.status);
}

void outOfMemoryEnd() {
  Result r;
  r.kind = StopKind::OutOfMemory;
  if (machine) {
    Stop s{StopKind::OutOfMemory, 0, "", ""};
    r = finishRun(*machine, s);
    endProcess(*machine, r);
  }
  static const char report[] = "Virtual memory exceeded in `new'\n";
  writeAll(2, report, sizeof report - 1);
  std::_Exit(-1);
}

}  // namespace tal::host
