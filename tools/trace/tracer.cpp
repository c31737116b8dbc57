// The tracer and profiler: hooks into the machine's own loop that print each
// instruction before it runs, count steps per instruction and per call
// stack, or stop after N.
#include "tools/trace/tracer.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "engine/debuginfo.h"
#include "engine/interp.h"
#include "engine/loop.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "machine/instruct.h"
#include "runtime/output.h"
#include "runtime/stop.h"
#include "tools/common/host.h"
#include "tools/text/disassembler.h"
#include "tools/trace/errstream.h"
#include "tools/trace/slots.h"

namespace tal::trace {

namespace {

// Longest text of one operand value in a trace line; longer values are
// abbreviated by the disassembler's value printer.
constexpr size_t kValueChars = 48;
// The `;` of a trace line stands at this column (0-based) or one space after
// the instruction text when that is longer.
constexpr size_t kValueColumn = 32;
constexpr size_t kValueColumnWithPlaces = 48;  // when places are shown
constexpr int kHottest = 10;

// ---- The state of one traced run ---------------------------------------------

Machine* traced = nullptr;  // the machine the program runs in
Options opt;
uint64_t steps = 0;              // instructions begun
std::vector<size_t> base;        // per routine: its first instruction's slot
std::vector<uint64_t> counts;    // per instruction slot
std::vector<uint64_t> calls;     // per routine: calls that entered it
std::vector<std::string> texts;  // per instruction slot, formatted on first use
bool callPending = false;        // the last instruction begun was a CALL
bool stepLimitReached = false;
// Given back when the program runs out of memory, so that the profile can
// still be formatted.
void* reserve = nullptr;
constexpr size_t kReserveBytes = 1 << 20;

// What is traced: from the first instruction of traceStart on (all when it
// is empty), only in routine traceOnly (all when -1).
std::vector<bool> traceStart;
bool tracing = true;
int32_t traceOnly = -1;
int foldedFd = -1;
// The run is ending: the profile and the folded stacks are being written.
bool stopping = false;
// Standard error failed: the trace cannot be written, so the run ends at
// the next instruction.
bool traceLost = false;

// The calls as the profile sees them: one node per distinct call stack (a
// path of routines from routine 0), and the activations open now. Updated
// only when the top of the call stack moves, so a step costs one comparison;
// a call or return costs a few loads and stores, no clock and no search
// beyond the node's children.
struct Node {
  int32_t parent;
  int32_t routine;
  int32_t firstChild = -1, nextSibling = -1;
  uint64_t steps = 0;  // instructions executed with exactly this stack
};
std::vector<Node> nodes;
std::vector<int32_t> frames;  // node of each open activation
int32_t node = 0;
uint64_t nodeSince = 0;              // steps when node became current
const CallStack* lastTop = nullptr;  // callTop when frames was last made to match
// Per routine: open activations, and where the outermost one began.
std::vector<int32_t> active;
std::vector<uint64_t> enterSteps, totalSteps;
// The routines with an open activation, each once (activeAt: its index in
// the list), for the time samples.
std::vector<int32_t> activeList;
std::vector<size_t> activeAt;

// Time is sampled, not taken at every call and return (a clock read would
// cost more than the call): every kSampleSteps instructions, and at the
// end, the time since the last sample goes to the routine executing now
// (self) and to every routine with an open activation (total).
constexpr uint64_t kSampleSteps = 1024;
using Clock = std::chrono::steady_clock;
std::vector<double> selfSeconds, totalSeconds;
Clock::time_point lastSample;
uint64_t nextSample = UINT64_MAX;  // the profile sets the first

__attribute__((noinline)) void sampleTime() {
  Clock::time_point now = Clock::now();
  double dt = std::chrono::duration<double>(now - lastSample).count();
  lastSample = now;
  selfSeconds[static_cast<size_t>(nodes[static_cast<size_t>(node)].routine)] += dt;
  for (int32_t r : activeList) totalSeconds[static_cast<size_t>(r)] += dt;
}

void enterRoutine(int32_t routine) {
  auto r = static_cast<size_t>(routine);
  if (active[r]++ == 0) {
    enterSteps[r] = steps;
    activeAt[r] = activeList.size();
    activeList.push_back(routine);
  }
}

void leaveRoutine(int32_t routine) {
  auto r = static_cast<size_t>(routine);
  if (--active[r] == 0) {
    totalSteps[r] += steps - enterSteps[r];
    int32_t last = activeList.back();
    activeList[activeAt[r]] = last;
    activeAt[static_cast<size_t>(last)] = activeAt[r];
    activeList.pop_back();
  }
}

// The steps since the last change of stack go to the current node.
void chargeNode() {
  nodes[static_cast<size_t>(node)].steps += steps - nodeSince;
  nodeSince = steps;
}

// The call stack's top moved: a call entered rp, returns left for rp, or
// the array was moved as it grew (then nothing changes).
__attribute__((noinline)) void followCalls() {
  lastTop = traced->callTop;
  auto depth = static_cast<size_t>(traced->callTop - traced->callstack);
  if (depth + 1 == frames.size()) return;
  chargeNode();
  while (frames.size() > depth + 1) {
    leaveRoutine(nodes[static_cast<size_t>(node)].routine);
    frames.pop_back();
    node = frames.back();
  }
  if (frames.size() < depth + 1) {
    int32_t child = nodes[static_cast<size_t>(node)].firstChild;
    while (child >= 0 && nodes[static_cast<size_t>(child)].routine != traced->rp)
      child = nodes[static_cast<size_t>(child)].nextSibling;
    if (child < 0) {
      child = static_cast<int32_t>(nodes.size());
      Node n{node, traced->rp};
      n.nextSibling = nodes[static_cast<size_t>(node)].firstChild;
      nodes[static_cast<size_t>(node)].firstChild = child;
      nodes.push_back(n);
    }
    node = child;
    frames.push_back(node);
    enterRoutine(traced->rp);
  }
}

const std::string& instructionText(int32_t routine, int32_t index) {
  std::string& t = texts[base[static_cast<size_t>(routine)] + static_cast<size_t>(index)];
  if (t.empty()) t = text::formatInstruction(*traced, routine, index, kImmediateChars);
  return t;
}

// "[r0 #3]": routine and 1-based instruction number; with a debug section
// "[main #3 prog.tasm:12:5]".
std::string where(int32_t routine, int32_t index) {
  std::string s(1, '[');
  s += routineLabel(*traced, routine);
  s += " #" + std::to_string(index + 1);
  std::string place = sourcePlaceText(*traced, routine, index);
  if (!place.empty()) s += " " + place;
  return s + "]";
}

void traceLine(const Instruction* pc, int32_t routine, int32_t index) {
  traced->out.flush();  // the output of earlier instructions first
  std::string line = where(routine, index);
  line += ' ';
  line += instructionText(routine, index);
  size_t column = hasDebugInfo(*traced) ? kValueColumnWithPlaces : kValueColumn;
  line.append(line.size() < column ? column - line.size() : 1, ' ');
  line += ';';
  // The variables among the operands, each once, in operand order: the
  // destination as it stands before the instruction, then variable operands.
  const Opcode& row = opcodes[pc->opcode];
  const TalObject* shown[3] = {};
  for (int j = 0; j < row.nargs; ++j) {
    bool variable = row.argtypes[j] == VAR || (j == 0 && writesDestination(row.instruction));
    const TalObject* v = pc->args[j];
    if (!variable || !v || std::find(shown, shown + j, v) != shown + j) continue;
    shown[j] = v;
    line += ' ';
    line += text::formatVariable(*traced, v);
    line += '=' + text::formatValue(*v, kValueChars) + ' ';
  }
  // The condition decides before the jump runs; a bad label faults after.
  if (row.instruction == I_CJMP) line += jumpCondition(pc->args[1]) ? " taken " : " not taken ";
  line += " depth=" + std::to_string(traced->callTop - traced->callstack);
  line += " stack=" + std::to_string(traced->stackSize());
  if (traced->stackTop != traced->stack)
    line += " top=" + text::formatValue(traced->stackTop[-1], kValueChars);
  line += '\n';
  errPut(line);
}

// ---- The profile -------------------------------------------------------------

// "exit (status 0)": how the run ended, for the profile's "end:" line.
std::string endText(const Result& r, int status) {
  const char* how = stepLimitReached                                         ? "step limit"
                    : host::endsNormally(r) || r.kind == StopKind::Interrupt ? "exit"
                    : r.kind == StopKind::OutOfMemory                        ? "out of memory"
                                                                             : "abort";
  return std::string(how) + " (status " + std::to_string(status) + ")";
}

void printProfile(const std::string& end) {
  errFormat("profile: %llu instruction%s executed\n", static_cast<unsigned long long>(steps),
            steps == 1 ? "" : "s");
  errPut("end: " + end + "\n");

  // Each table: count descending, then by position.
  uint64_t perOpcode[kOpcodeCount] = {};
  std::vector<uint64_t> perRoutine(static_cast<size_t>(traced->nroutines), 0);
  std::map<std::pair<int32_t, int32_t>, uint64_t> perLine;  // by file, then line
  bool d = hasDebugInfo(*traced);
  for (int32_t r = 0; r < traced->nroutines; ++r)
    for (int32_t i = 0; i < traced->routines[r].count; ++i) {
      uint64_t c = counts[base[static_cast<size_t>(r)] + static_cast<size_t>(i)];
      perOpcode[traced->routines[r].code[i].opcode] += c;
      perRoutine[static_cast<size_t>(r)] += c;
      if (d && c) {
        SourcePlace p = sourcePlace(*traced, r, i);
        perLine[{p.file, p.line}] += c;
      }
    }

  errPut("by opcode:\n       count  opcode  instruction\n");
  std::vector<int> ops;
  for (int o = 0; o < kOpcodeCount; ++o)
    if (perOpcode[o]) ops.push_back(o);
  std::stable_sort(ops.begin(), ops.end(), [&](int a, int b) { return perOpcode[a] > perOpcode[b]; });
  for (int o : ops) {
    std::string name = instructions[opcodes[o].instruction].name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    errFormat("%12llu  %6d  %s\n", static_cast<unsigned long long>(perOpcode[o]), o, name.c_str());
  }

  if (d) {
    errPut("by line:\n       count       %  line\n");
    std::vector<std::pair<std::pair<int32_t, int32_t>, uint64_t>> lines(perLine.begin(), perLine.end());
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [place, c] : lines) {
      errFormat("%12llu  %5.1f%%  ", static_cast<unsigned long long>(c),
                100.0 * static_cast<double>(c) / static_cast<double>(steps));
      errPut(std::string(debugFile(*traced, place.first)) + ":" + std::to_string(place.second) + "\n");
    }
  }

  errPut("by routine:\n        self         total         calls     self ms    total ms  routine\n");
  std::vector<int32_t> rs;
  for (int32_t r = 0; r < traced->nroutines; ++r)
    if (perRoutine[static_cast<size_t>(r)] || calls[static_cast<size_t>(r)]) rs.push_back(r);
  std::stable_sort(rs.begin(), rs.end(), [&](int32_t a, int32_t b) {
    return perRoutine[static_cast<size_t>(a)] > perRoutine[static_cast<size_t>(b)];
  });
  for (int32_t r : rs)
    errFormat("%12llu  %12llu  %12llu  %10.3f  %10.3f  %s\n",
              static_cast<unsigned long long>(perRoutine[static_cast<size_t>(r)]),
              static_cast<unsigned long long>(totalSteps[static_cast<size_t>(r)]),
              static_cast<unsigned long long>(calls[static_cast<size_t>(r)]),
              selfSeconds[static_cast<size_t>(r)] * 1e3, totalSeconds[static_cast<size_t>(r)] * 1e3,
              routineLabel(*traced, r).c_str());

  errPut("hottest instructions:\n       count  instruction\n");
  struct Hot {
    uint64_t count;
    int32_t routine, index;
  };
  std::vector<Hot> hot;
  for (int32_t r = 0; r < traced->nroutines; ++r)
    for (int32_t i = 0; i < traced->routines[r].count; ++i)
      if (uint64_t c = counts[base[static_cast<size_t>(r)] + static_cast<size_t>(i)])
        hot.push_back({c, r, i});
  size_t shown = std::min(hot.size(), static_cast<size_t>(kHottest));
  std::partial_sort(hot.begin(), hot.begin() + static_cast<std::ptrdiff_t>(shown), hot.end(),
                    [](const Hot& a, const Hot& b) {
                      if (a.count != b.count) return a.count > b.count;
                      if (a.routine != b.routine) return a.routine < b.routine;
                      return a.index < b.index;
                    });
  for (size_t k = 0; k < shown; ++k) {
    const Hot& h = hot[k];
    errFormat("%12llu  ", static_cast<unsigned long long>(h.count));
    errPut(where(h.routine, h.index) + ' ' + instructionText(h.routine, h.index) + '\n');
  }
}

// "main;square 12": each call stack and the instructions executed with it,
// the format flame-graph tools read; sorted by the stack.
std::string foldedText() {
  std::vector<std::string> paths(nodes.size());
  std::vector<std::string> lines;
  for (size_t k = 0; k < nodes.size(); ++k) {
    const Node& n = nodes[k];
    paths[k] = n.parent < 0 ? routineLabel(*traced, n.routine)
                            : paths[static_cast<size_t>(n.parent)] + ";" + routineLabel(*traced, n.routine);
    if (n.steps) lines.push_back(paths[k] + " " + std::to_string(n.steps) + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& l : lines) text += l;
  return text;
}

// Writes the folded stacks; false (reported) when the file cannot take them.
bool writeFolded() {
  std::string text = foldedText();
  bool ok = writeAll(foldedFd, text.data(), text.size());
  int error = errno;
  if (::close(foldedFd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  foldedFd = -1;
  if (!ok) reportWriteFailure(opt.folded, error);
  return ok;
}

// The end of the traced run, however it came (`end` says how, for the
// profile): the last time sample, the open activations closed so that
// inclusive counts include them, the profile and the folded stacks written.
// Returns the status a normal end with `status` ends with: a normal end
// whose profile, trace or folded stacks were lost is a failure.
int finishRun(const std::string& end, int status) {
  stopping = true;
  sampleTime();
  chargeNode();
  for (size_t k = frames.size(); k-- > 0;) leaveRoutine(nodes[static_cast<size_t>(frames[k])].routine);
  if (opt.profile) printProfile(end);
  bool foldedOk = foldedFd < 0 || writeFolded();
  return finishStreams(foldedOk ? status : status == 0 ? 1 : status);
}

// The end of the traced run: the profile and the folded stacks, then the
// end of the process as under `run`.
[[noreturn]] void onEnd(Machine& m, const Result& r) {
  bool normal = host::endsNormally(r);
  int status = normal ? host::finishStatus(r.status) : r.status;
  // A fault's place line comes before the profile; the out-of-memory
  // report after it.
  bool outOfMemory = r.kind == StopKind::OutOfMemory;
  if (!normal && !outOfMemory) host::writeEnd(m, r);
  if (r.kind == StopKind::OutOfMemory) {
    std::free(reserve);
    reserve = nullptr;
  }
  // An abort or the out-of-memory end keeps its own status.
  int end = finishRun(endText(r, status), status);
  if (outOfMemory) host::writeEnd(m, r);
  host::endAs(r, normal ? end : status);
}

// ---- Stopping signals ------------------------------------------------------
// While the program runs traced, SIGTERM, SIGINT and SIGHUP are the
// tracer's: a handler cannot format a profile, so the first one only asks
// for the next instruction's event, which writes the stop line, the profile
// and the folded stacks and then ends the process by the signal, as under
// run. A program that does not come to its next instruction within
// kWaitMillis (its output blocked on a reader that does not read, or one
// instruction that long) is ended the machine's own way instead
// (runtime/output.h), without the profile, as is one that gets a further
// signal; one within kGraceMillis of the first is the same one again
// (timeout(1) sends its signal to the process and to its group) and is
// dropped, as the machine drops it.

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr long kGraceMillis = 100;
constexpr long kWaitMillis = 1000;
struct sigaction machineHandlers[3];
bool taken[3] = {};
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t endingBySignal = 0;  // the event came: no more giving back
timespec stopSince;

// At `nextEvent` steps begun, one of the rare things a step may have to do:
// stop at the step limit, take a time sample, end for a signal or a lost
// trace. One comparison a step for all of them; atomic, so that a signal
// handler may set it (to 0: at once).
std::atomic<uint64_t> nextEvent{0};

void setAlarm(long millis) {
  itimerval t{};
  t.it_value.tv_sec = millis / 1000;
  t.it_value.tv_usec = static_cast<suseconds_t>(millis % 1000 * 1000);
  ::setitimer(ITIMER_REAL, &t, nullptr);
}

// The signal given back to the machine's handler, which takes it as soon as
// the handler that gives it back returns.
void giveBack(int sig) {
  for (size_t k = 0; k < 3; ++k)
    if (taken[k]) ::sigaction(kStopSignals[k], &machineHandlers[k], nullptr);
  ::raise(sig);
}

void onStopSignal(int sig) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (stopSignal == 0) {
    stopSince = now;
    stopSignal = sig;
    nextEvent.store(0, std::memory_order_relaxed);
    setAlarm(kWaitMillis);
    return;
  }
  long millis = (now.tv_sec - stopSince.tv_sec) * 1000 + (now.tv_nsec - stopSince.tv_nsec) / 1000000;
  if (millis >= kGraceMillis) giveBack(sig);
}

// No instruction began within kWaitMillis of the signal.
void onStopAlarm(int) {
  if (!endingBySignal) giveBack(stopSignal);
}

void takeStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  struct sigaction alarm = sa;
  alarm.sa_handler = onStopAlarm;
  ::sigaction(SIGALRM, &alarm, nullptr);
  for (size_t k = 0; k < 3; ++k) {
    // One ignored when the tool started (nohup) stays ignored.
    if (::sigaction(kStopSignals[k], nullptr, &machineHandlers[k]) != 0 ||
        machineHandlers[k].sa_handler == SIG_IGN)
      continue;
    taken[k] = ::sigaction(kStopSignals[k], &sa, nullptr) == 0;
  }
}

// The end by a stopping signal, at the event it asked for: what the program
// printed, the stop line (as `run` writes it) in order with the trace, the
// profile and the folded stacks; then the signal's own end.
[[noreturn]] void endBySignal(int sig) {
  endingBySignal = 1;
  setAlarm(0);
  stopping = true;
  traced->out.flush();
  char line[host::kSignalLineBytes];
  errPut(line, host::formatSignalLine(sig, line, sizeof line));
  const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
  finishRun(std::string("stopped by ") + name, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::_Exit(128 + sig);
}

// ---- The hooks -----------------------------------------------------------------

void planEvent() {
  nextEvent.store(std::min(nextSample, opt.limited ? opt.maxSteps : UINT64_MAX), std::memory_order_relaxed);
  if (stopSignal || traceLost) nextEvent.store(0, std::memory_order_relaxed);  // came meanwhile
}

__attribute__((noinline)) void event(const Instruction* pc) {
  if (stopSignal) endBySignal(stopSignal);
  if (traceLost) stop(StopKind::End, 0, "", "");
  if (opt.limited && steps == opt.maxSteps) {
    stepLimitReached = true;
    fault(*traced, pc, "step limit of %llu reached", static_cast<unsigned long long>(opt.maxSteps));
  }
  if (steps == nextSample) {
    nextSample += kSampleSteps;
    sampleTime();
  }
  planEvent();
}

// FollowCalls: the profile or the folded stacks are asked for; without them
// the loop runs without even the check.
//
// A step is a call from every handler, so its common path is a leaf: the
// rare work (following a call or return, an event) goes through rareStep,
// and the common path keeps nothing live across a call and needs no
// registers saved.
template <bool FollowCalls>
struct TraceHooks {
  static constexpr bool fuse = false;  // every instruction is its own step

  static void step(Machine& m, const Instruction* pc) {
    bool rare = steps >= nextEvent.load(std::memory_order_relaxed);
    if constexpr (FollowCalls) rare = rare || m.callTop != lastTop;
    if (rare) [[unlikely]]
      rareStep(m, pc);
    else
      body<false>(m, pc);
  }

  __attribute__((noinline)) static void rareStep(Machine& m, const Instruction* pc) { body<true>(m, pc); }

  template <bool Rare>
  __attribute__((always_inline)) static void body(Machine& m, const Instruction* pc) {
    const Routine& r = m.routines[m.rp];
    int32_t index = static_cast<int32_t>(pc - r.code);
    // Read before the counts are written: the load then waits for no store.
    bool isCall = opcodes[pc->opcode].instruction == I_CALL;
    if (callPending) {  // the CALL did not fault: pc is the callee's first
      callPending = false;
      ++calls[static_cast<size_t>(m.rp)];
    }
    if constexpr (Rare && FollowCalls)
      if (m.callTop != lastTop) followCalls();
    if (index == r.count) return;  // the guard, not an instruction: it faults
    if constexpr (Rare)
      if (steps >= nextEvent.load(std::memory_order_relaxed)) event(pc);
    ++steps;
    size_t slot = base[static_cast<size_t>(m.rp)] + static_cast<size_t>(index);
    ++counts[slot];
    callPending = isCall;
    if (opt.trace) {
      if (!tracing && traceStart[slot]) tracing = true;
      if (tracing && (traceOnly < 0 || traceOnly == m.rp)) traceLine(pc, m.rp, index);
    }
  }
};

bool isNumber(const std::string& s) {
  return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::string checkOptions(Machine& m, Options& o) {
  traced = &m;
  bool d = hasDebugInfo(*traced);
  if (!o.traceRoutine.empty()) {
    o.trace = true;
    if (isNumber(o.traceRoutine)) {
      traceOnly = std::stoi(o.traceRoutine);
      if (traceOnly >= traced->nroutines)
        return "--trace-routine " + o.traceRoutine + ": the program has routines 0.." +
               std::to_string(traced->nroutines - 1);
    } else {
      for (int32_t r = 0; r < traced->nroutines; ++r)
        if (routineName(*traced, r) == o.traceRoutine) traceOnly = r;
      if (traceOnly < 0 && o.traceRoutine == "main") traceOnly = 0;  // as the assembler takes it
      if (traceOnly < 0)
        return "--trace-routine " + o.traceRoutine + ": no routine of that name" +
               (d ? "" : " (the file has no debug section)");
    }
  }
  if (!o.traceFrom.empty()) {
    o.trace = true;
    if (!d) return "--trace-from " + o.traceFrom + " needs the file's debug section (it has none)";
    size_t total = 0;
    for (int32_t r = 0; r < traced->nroutines; ++r) total += static_cast<size_t>(traced->routines[r].count);
    traceStart.assign(total, false);
    bool any = false;
    size_t slot = 0;
    for (int32_t r = 0; r < traced->nroutines; ++r) {
      int32_t label = labelNamed(*traced, r, o.traceFrom);
      for (int32_t i = 0; i < traced->routines[r].count; ++i, ++slot) {
        SourcePlace p = sourcePlace(*traced, r, i);
        bool at = isNumber(o.traceFrom) && p.file == 0 && p.line == std::stoi(o.traceFrom);
        if (at || label == i + 1) traceStart[slot] = any = true;
      }
    }
    if (!any)
      return "--trace-from " + o.traceFrom + ": no instruction " +
             (isNumber(o.traceFrom) ? "on that line" : "at a label of that name");
    tracing = false;
  }
  if (!o.folded.empty()) {
    foldedFd = ::open(o.folded.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (foldedFd < 0) return "Can't create " + o.folded + ": " + std::strerror(errno);
  }
  return {};
}

void runTraced(Machine& m, const Options& options) {
  traced = &m;
  opt = options;
  bool followingCalls = opt.profile || foldedFd >= 0;
  if (opt.profile) nextSample = kSampleSteps;
  planEvent();
  size_t total = 0;
  base = instructionSlots(*traced, total);
  counts.assign(total, 0);
  calls.assign(static_cast<size_t>(traced->nroutines), 0);
  texts.resize(total);
  auto nr = static_cast<size_t>(traced->nroutines);
  active.assign(nr, 0);
  enterSteps.assign(nr, 0);
  totalSteps.assign(nr, 0);
  activeAt.assign(nr, 0);
  selfSeconds.assign(nr, 0);
  totalSeconds.assign(nr, 0);
  lastSample = Clock::now();
  nodes.push_back(Node{-1, 0});
  frames.push_back(0);
  enterRoutine(0);
  lastTop = traced->callTop;
  reserve = std::malloc(kReserveBytes);
  if (opt.trace) interleaveOutput(m);
  takeStopSignals();
  onErrorStreamFailure([](int) {
    if (stopping) return;
    traceLost = true;
    nextEvent.store(0, std::memory_order_relaxed);
  });
  host::setErrorWriter([](const char* p, size_t n) { errPut(p, n); });
  host::programStarts(m);
  Result r;
  if (followingCalls) {
    TraceHooks<true> hooks;
    r = execute(m, hooks);
  } else {
    TraceHooks<false> hooks;
    r = execute(m, hooks);
  }
  onEnd(m, r);
}

}  // namespace tal::trace
