// The tracer and profiler: hooks into the machine's own loop that print each
// instruction before it runs, count steps per instruction, or stop after N.
#include "tools/trace/tracer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/interp.h"
#include "engine/loop.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "machine/instruct.h"
#include "runtime/output.h"
#include "runtime/stop.h"
#include "tools/text/disassembler.h"

namespace tal::trace {

namespace {

// Longest text of one operand value in a trace line; longer values are
// abbreviated by the disassembler's value printer.
constexpr size_t kValueChars = 48;
// The `;` of a trace line stands at this column (0-based) or one space after
// the instruction text when that is longer.
constexpr size_t kValueColumn = 32;
constexpr int kHottest = 10;

// ---- Standard error, buffered ----------------------------------------------
// Tracing writes a line per instruction; one write(2) each would dominate the
// run, so lines collect here and go out when the buffer fills, before any of
// the program's own output (see outputSink) and when the process ends.

char errBuffer[1 << 16];
size_t errUsed = 0;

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

void errFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void errFormat(const char* fmt, ...) {
  char tmp[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n > 0) errPut(tmp, std::min(static_cast<size_t>(n), sizeof tmp - 1));
}

// While tracing, the machine's standard output goes out through here: the
// trace lines of the instructions that printed come first, so that the two
// streams interleave in order when they share a terminal or file. The bytes
// written to standard output are exactly those `run` writes.
void outputSink(const char* p, size_t n) {
  errFlush();
  writeAll(1, p, n);
}

// ---- The state of one traced run ---------------------------------------------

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

const std::string& instructionText(int32_t routine, int32_t index) {
  std::string& t = texts[base[routine] + static_cast<size_t>(index)];
  if (t.empty()) t = text::formatInstruction(routine, index);
  return t;
}

// "[r0 #3]": routine and 1-based instruction number.
std::string where(int32_t routine, int32_t index) {
  return "[r" + std::to_string(routine) + " #" + std::to_string(index + 1) + "]";
}

void traceLine(const Instruction* pc, int32_t routine, int32_t index) {
  outFlush();  // the output of earlier instructions first (see outputSink)
  std::string line = where(routine, index);
  line += ' ';
  line += instructionText(routine, index);
  line.append(line.size() < kValueColumn ? kValueColumn - line.size() : 1, ' ');
  line += ';';
  // The variables among the operands, each once, in operand order: the
  // destination as it stands before the instruction, then variable operands.
  const Opcode& row = opcodes[pc->opcode];
  const TalObject* shown[3] = {};
  for (int j = 0; j < row.nargs; ++j) {
    bool variable = row.argtypes[j] == VAR || (j == 0 && writesDestination(row.handler));
    const TalObject* v = pc->args[j];
    if (!variable || !v || std::find(shown, shown + j, v) != shown + j) continue;
    shown[j] = v;
    line += " v" + std::to_string(v - vars + 1) + '=' + text::formatValue(*v, kValueChars) + ' ';
  }
  line += " stack=" + std::to_string(stackSize()) + '\n';
  errPut(line);
}

// ---- The profile -------------------------------------------------------------

void printProfile(StopKind kind, int status) {
  errFormat("profile: %llu instruction%s executed\n", static_cast<unsigned long long>(steps),
            steps == 1 ? "" : "s");
  if (stepLimitReached)
    errFormat("end: step limit (status %d)\n", status);
  else if (kind == StopKind::Exit)
    errFormat("end: exit (status %d)\n", status);
  else if (kind == StopKind::Abort)
    errFormat("end: abort (status %d)\n", status);
  else
    errFormat("end: out of memory (status %d)\n", status);

  // Each table: count descending, then by position.
  uint64_t perOpcode[kOpcodeCount] = {};
  std::vector<uint64_t> perRoutine(static_cast<size_t>(nroutines), 0);
  for (int32_t r = 0; r < nroutines; ++r)
    for (int32_t i = 0; i < routines[r].count; ++i) {
      uint64_t c = counts[base[r] + static_cast<size_t>(i)];
      perOpcode[routines[r].code[i].opcode] += c;
      perRoutine[r] += c;
    }

  errPut("by opcode:\n       count  opcode  instruction\n");
  std::vector<int> ops;
  for (int o = 0; o < kOpcodeCount; ++o)
    if (perOpcode[o]) ops.push_back(o);
  std::stable_sort(ops.begin(), ops.end(), [&](int a, int b) { return perOpcode[a] > perOpcode[b]; });
  for (int o : ops) {
    std::string name = handlers[opcodes[o].handler].name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    errFormat("%12llu  %6d  %s\n", static_cast<unsigned long long>(perOpcode[o]), o, name.c_str());
  }

  errPut("by routine:\n       count         calls  routine\n");
  std::vector<int32_t> rs;
  for (int32_t r = 0; r < nroutines; ++r)
    if (perRoutine[r] || calls[r]) rs.push_back(r);
  std::stable_sort(rs.begin(), rs.end(), [&](int32_t a, int32_t b) { return perRoutine[a] > perRoutine[b]; });
  for (int32_t r : rs)
    errFormat("%12llu  %12llu  r%d\n", static_cast<unsigned long long>(perRoutine[r]),
              static_cast<unsigned long long>(calls[r]), r);

  errPut("hottest instructions:\n       count  instruction\n");
  struct Hot {
    uint64_t count;
    int32_t routine, index;
  };
  std::vector<Hot> hot;
  for (int32_t r = 0; r < nroutines; ++r)
    for (int32_t i = 0; i < routines[r].count; ++i)
      if (uint64_t c = counts[base[r] + static_cast<size_t>(i)]) hot.push_back({c, r, i});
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

void onStop(StopKind kind, int status) {
  static bool stopping = false;
  if (stopping) return;  // the profile itself ran out of memory
  stopping = true;
  if (kind == StopKind::OutOfMemory) {
    std::free(reserve);
    reserve = nullptr;
  }
  if (opt.profile) printProfile(kind, status);
  errFlush();
}

// ---- The hooks -----------------------------------------------------------------

struct TraceHooks {
  static constexpr bool fuse = false;  // every instruction is its own step

  static void step(const Instruction* pc) {
    const Routine& r = routines[rp];
    int32_t index = static_cast<int32_t>(pc - r.code);
    if (callPending) {  // the CALL did not fault: pc is the callee's first
      callPending = false;
      ++calls[rp];
    }
    if (index == r.count) return;  // the guard, not an instruction: it faults
    if (opt.limited && steps == opt.maxSteps) {
      stepLimitReached = true;
      fault(pc, "step limit of %llu reached", static_cast<unsigned long long>(opt.maxSteps));
    }
    ++steps;
    ++counts[base[rp] + static_cast<size_t>(index)];
    callPending = opcodes[pc->opcode].handler == H_CALL;
    if (opt.trace) traceLine(pc, rp, index);
  }
};

}  // namespace

void runTraced(const Options& options) {
  opt = options;
  base.resize(static_cast<size_t>(nroutines));
  size_t total = 0;
  for (int32_t r = 0; r < nroutines; ++r) {
    base[r] = total;
    total += static_cast<size_t>(routines[r].count);
  }
  counts.assign(total, 0);
  calls.assign(static_cast<size_t>(nroutines), 0);
  texts.resize(total);
  reserve = std::malloc(kReserveBytes);
  if (opt.trace) setOutputSink(outputSink);
  setStopHook(onStop);
  setErrorWriter([](const char* p, size_t n) { errPut(p, n); });
  execute<TraceHooks>();
}

}  // namespace tal::trace
