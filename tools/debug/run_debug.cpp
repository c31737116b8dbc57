// run-debug file.bin: runs a program file as `run` does, under an
// interactive debugger that reads its commands from the command line (-ex,
// -x) and from standard input. docs/debugger.md describes the commands and
// what they print.
//
// The program runs in the machine's own loop (engine/loop.h) with the
// debugger's hooks: before each instruction the step hook decides whether
// to stop (a breakpoint, a step, a changed watch) and then reads commands;
// every end of the program is the loop's result, after which the debugger
// stops with the machine as the end left it (at the faulting instruction
// of a fault). To start the program again, a command throws Restart out of
// the step hook, through the loop, or out of the commands after the end, to
// main, which makes the machine's state as at the start and runs the loop
// anew.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/debuginfo.h"
#include "engine/describe.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "machine/image.h"
#include "runtime/input.h"
#include "runtime/output.h"
#include "runtime/stop.h"
#include "tools/common/cmdline.h"
#include "tools/common/host.h"
#include "tools/common/runoptions.h"
#include "tools/debug/lineedit.h"
#include "tools/debug/session.h"
#include "tools/debug/sources.h"
#include "tools/trace/errstream.h"
#include "tools/trace/slots.h"

namespace tal::debug {

namespace {

using trace::errFlush;
using trace::errFormat;
using trace::errPut;

// ---- Where commands come from ------------------------------------------------
// First the -ex commands and the lines of the -x files, in the order the
// command line gives them; then standard input, unless --batch.

struct Script {
  std::string command;  // one command, or
  std::string file;     // the file of commands
  FILE* f = nullptr;
  std::unique_ptr<LineReader> reader;
};
std::vector<Script> scripts;
size_t nextScript = 0;
bool batch = false;
std::unique_ptr<LineReader> input;  // standard input
std::string lastCommand;

// Kept to its first bytes, as a line read is (LineReader::kLongestLine).
std::string addCommand(const char* cmd) {
  scripts.push_back(Script{std::string(cmd).substr(0, LineReader::kLongestLine), {}, nullptr, nullptr});
  return {};
}

std::string addFile(const char* file) {
  scripts.push_back(Script{{}, file, nullptr, nullptr});
  return {};
}

std::string addFolder(const char* dir) {
  std::string why = addSourceFolder(dir);
  return why.empty() ? why : escapeText(dir) + ": " + why;
}

// Opens the -x files before anything runs; 0, or the status to end with.
int openScripts() {
  for (Script& s : scripts) {
    if (s.file.empty()) continue;
    std::string reason;
    s.f = openInput(s.file.c_str(), reason);
    if (!s.f) {
      std::string line = "run-debug: Can't open " + escapeText(s.file) + ": " + reason + "\n";
      std::fputs(line.c_str(), stderr);
      return 1;
    }
    s.reader = std::make_unique<LineReader>(fileno(s.f), -1);
  }
  return 0;
}

// The next command line; false at the end of them all. `typed`: from a
// terminal, where an empty line repeats the last command.
bool nextLine(std::string& line, bool& typed) {
  typed = false;
  while (nextScript < scripts.size()) {
    Script& s = scripts[nextScript];
    if (!s.reader) {
      line = s.command;
      ++nextScript;
      return true;
    }
    if (s.reader->read("", line)) return true;
    closeInput(s.f);
    s.reader.reset();
    ++nextScript;
  }
  if (batch) return false;
  typed = input->interactive();
  return input->read("(tal) ", line);
}

struct Quit {};  // thrown to leave the commands after the program's end

// Reads and runs commands until one lets the program run on. The end of the
// commands quits.
void commandLoop() {
  for (;;) {
    S.m->out.flush();
    errFlush();
    std::string line;
    bool typed;
    if (!nextLine(line, typed)) quitSession();
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (!typed || lastCommand.empty()) continue;
      line = lastCommand;  // Enter again repeats the last command
    }
    lastCommand = repeatable(line) ? line : std::string();
    if (runCommand(line)) return;
  }
}

// ---- Starting again ----------------------------------------------------------

const char* programPath = nullptr;
struct stat loaded {};  // the program file as it was loaded
const Instruction* current = nullptr;
// Set by Ctrl-C (SIGINT) while the program runs: stop before the next
// instruction.
volatile sig_atomic_t interrupted = 0;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void restart(bool stopFirst) {
  Machine& m = *S.m;
  m.out.flush();
  m.restart();
  S.phase = Phase::Running;
  S.begun = 0;
  S.mode = stopFirst ? Mode::Step : Mode::Run;
  S.stepsLeft = 1;
  S.curRoutine = 0;
  S.curIndex = 0;
  for (Watch& w : S.watches) w.last->mov(S.m->heap, m.vars + (w.var - 1));
  for (Breakpoint& b : S.breakpoints) b.hits = 0;  // hits count in this run
  current = nullptr;
  interrupted = 0;
  host::programStarts(m);  // the end cleared the routine a stopping signal names
  struct stat now {};
  if (std::strcmp(programPath, "-") != 0 && ::stat(programPath, &now) == 0 && !sameFile(now, loaded))
    errPut("run-debug: warning: " + escapeText(programPath) +
           " has changed since it was loaded; the program runs as it was loaded\n");
  errPut("the program starts again\n");
}

// ---- The hooks -----------------------------------------------------------------

// The breakpoints at the current place whose conditions hold: each counts
// a hit, the first (lowest number) names the stop, the temporary ones go.
bool breakpointHit(std::string& why) {
  const Breakpoint* first = nullptr;
  for (Breakpoint& b : S.breakpoints) {
    if (!b.enabled || b.routine != S.curRoutine || b.index != S.curIndex) continue;
    if (b.conditional && !b.condition.holds(*S.m)) continue;
    ++b.hits;
    if (!first) first = &b;
  }
  if (!first) return false;
  why = (first->temporary ? "temporary breakpoint " : "breakpoint ") + std::to_string(first->id);
  for (size_t k = S.breakpoints.size(); k-- > 0;) {
    const Breakpoint& b = S.breakpoints[k];
    if (b.temporary && b.hits && b.routine == S.curRoutine && b.index == S.curIndex) {
      --S.breakCount[S.slot(b.routine, b.index)];
      S.breakpoints.erase(S.breakpoints.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  return true;
}

bool isTarget(size_t slot) {
  for (size_t t : S.targets)
    if (t == slot) return true;
  return false;
}

struct DebugHooks {
  static constexpr bool fuse = false;  // every instruction is its own step

  static void step(Machine& m, const Instruction* pc) {
    S.curRoutine = m.rp;
    S.curIndex = static_cast<int32_t>(pc - m.routines[m.rp].code);
    if (S.curIndex == m.routines[m.rp].count) return;  // the guard: it faults
    current = pc;
    bool stop = false;
    std::string why, watchText;
    for (Watch& w : S.watches) {
      const TalObject* now = m.vars + (w.var - 1);
      if (!w.enabled || identical(now, w.last.get())) continue;
      watchText += "watch " + std::to_string(w.id) + ": " + variableText(w.var) + " = " + valueText(*w.last) +
                   " -> " + valueText(*now) + "\n";
      w.last->mov(S.m->heap, now);
      stop = true;
    }
    size_t d = S.depth(), slot = S.slot(S.curRoutine, S.curIndex);
    switch (S.mode) {
      case Mode::Run:
        break;
      case Mode::Step:
        stop = stop || --S.stepsLeft == 0;
        break;
      case Mode::Next:
        stop = stop || (d <= S.targetDepth && --S.stepsLeft == 0);
        break;
      case Mode::Finish:
        stop = stop || d < S.targetDepth;
        break;
      case Mode::Until:
        stop = stop || d < S.targetDepth ||
               (S.targets.empty() ? d == S.targetDepth && S.curIndex > S.fromIndex
                                  : d <= S.targetDepth && isTarget(slot));
        break;
      case Mode::Advance:
        stop = stop || d < S.targetDepth || isTarget(slot);
        break;
    }
    if (interrupted) {
      interrupted = 0;
      why = "interrupted";
      stop = true;
    }
    if (S.breakCount[slot] > 0 && breakpointHit(why)) stop = true;
    if (stop) {
      m.out.flush();  // what the program printed so far comes first
      errPut(watchText);
      showStop(why);
      commandLoop();
    }
    ++S.begun;
  }
};

// The end of the program: its status, or after a fault the machine as the
// fault left it, for the commands; then the end of the process as under
// `run`. Returns only by a Restart thrown from the commands.
[[noreturn]] void onEnd(Machine& m, const Result& r) {
  bool normal = host::endsNormally(r);
  int status = normal ? host::finishStatus(r.status) : r.status;
  bool outOfMemory = r.kind == StopKind::OutOfMemory;  // its report comes last
  if (!normal && !outOfMemory) host::writeEnd(m, r);
  m.out.flush();
  if (!outOfMemory && current) {
    if (normal) {
      errFormat("the program ended with status %d\n", status);
      S.phase = Phase::Ended;
    } else {
      S.phase = Phase::Faulted;
      showStop("fault");
    }
    S.endStatus = status;
    try {
      commandLoop();
    } catch (const Quit&) {
    }
  }
  int end = trace::finishStreams(status);
  if (outOfMemory) host::writeEnd(m, r);
  host::endAs(r, normal ? end : status);
}

const CommandLine kCommandLine = {
    "run-debug",
    "file.bin",
    "Runs a program file as `run` does (interpreted), under a debugger that reads\n"
    "commands from the command line (-ex, -x) and from standard input.\n",
    tools::runOptions(
        {
            {"-ex", "--eval-command", "CMD", "run the command CMD first (with -x, in the order given)",
             addCommand},
            {"-x", "--command", "FILE", "run the commands of FILE first, a line each", addFile},
            {"-d", "--directory", "DIR", "look for source files in DIR too (directory DIR)", addFolder},
            {"-batch", "--batch", nullptr, "end after the -ex and -x commands (no standard input)",
             setFlag<&batch>},
        },
        true),
    1,
    1,
    false,
    "no program file",
    nullptr,
};

}  // namespace

void quitSession() {
  if (S.phase != Phase::Running) {
    S.m->out.flush();
    errFlush();
    throw Quit{};  // back to the end: the process ends as the program did
  }
  std::_Exit(trace::finishStreams(host::finishStatus(0)));
}

int main(int argc, char** argv) {
  keepStandardDescriptors();
  std::set_new_handler(host::outOfMemoryEnd);
  std::string epilog = "Commands:\n" + commandsHelp() + "\nDetails: docs/debugger.md\n";
  CommandLine cmd = kCommandLine;
  cmd.epilog = epilog.c_str();
  std::vector<const char*> args;
  if (int status = parseCommandLine(cmd, argc, argv, args); status >= 0) return status;
  programPath = args[0];
  if (int status = openScripts()) return status;
  host::setToolName("run-debug");
  S.m = new Machine;  // lives until the process ends
  Machine& m = *S.m;
  tools::applyRunOptions(m);
  host::attach(m);  // the place lines of the ends, as under run
  if (int status = host::startMachine(m, programPath, tools::quiet)) host::exitWith(status);
  if (std::strcmp(programPath, "-") != 0) ::stat(programPath, &loaded);
  setProgramFile(programPath);
  input = std::make_unique<LineReader>(0, 2);
  size_t total = 0;
  S.base = trace::instructionSlots(m, total);
  S.breakCount.assign(total, 0);
  trace::interleaveOutput(m);
  host::setErrorWriter([](const char* p, size_t n) { errPut(p, n); });  // in order with the debugger's lines
  struct sigaction sa {};
  sa.sa_handler = [](int) { interrupted = 1; };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  host::programStarts(m);
  for (;;) {
    try {
      DebugHooks hooks;
      onEnd(m, execute(m, hooks));
    } catch (const Restart& r) {
      restart(r.stopFirst);
    }
  }
}

}  // namespace tal::debug

int main(int argc, char** argv) {
  return tal::debug::main(argc, argv);
}
