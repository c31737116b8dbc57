// run-debug file.bin: runs a program file as `run` does, under an
// interactive debugger that reads its commands from standard input.
// docs/debugger.md describes the commands and what they print.
//
// The program runs in the machine's own loop (engine/loop.h) with the
// debugger's hooks: before each instruction the step hook decides whether
// to stop (a breakpoint, a step, a changed watch) and then reads commands;
// the stop hook sees every end of the program, and on a fault stops at the
// faulting instruction with the machine as the fault left it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "engine/debuginfo.h"
#include "engine/describe.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "machine/instruct.h"
#include "runtime/input.h"
#include "runtime/output.h"
#include "runtime/stop.h"
#include "tools/common/cmdline.h"
#include "tools/common/runoptions.h"
#include "tools/debug/lineedit.h"
#include "tools/text/disassembler.h"
#include "tools/trace/errstream.h"
#include "tools/trace/slots.h"

namespace tal::debug {

namespace {

using trace::errFlush;
using trace::errFormat;
using trace::errPut;

// Longest value `print`, `stack` and `watch` show; longer ones end in "…".
constexpr size_t kValueChars = 200;

const char kHelp[] =
    "break LOC      stop before LOC: a line number, a label, a routine (its first\n"
    "               instruction), #N (instruction N here) or R#N (routine R's N)\n"
    "delete [N]     remove breakpoint N, or every breakpoint\n"
    "breakpoints    list the breakpoints\n"
    "watch VAR      stop after VAR changes (a name, vN or N)\n"
    "unwatch [N]    remove watch N, or every watch\n"
    "step [N]       run one instruction (N instructions), into calls\n"
    "next [N]       run one instruction, over calls\n"
    "finish         run until the current routine returns\n"
    "continue       run until a breakpoint, a watch or the end\n"
    "print VAR      the variable's value (a name, vN or N)\n"
    "vars           every variable\n"
    "stack          the value stack, top first\n"
    "backtrace      the calls, innermost first\n"
    "where          the current instruction\n"
    "list           the source lines around it, when the source file is at hand\n"
    "quit           end the program here\n";

// ---- The state of the session --------------------------------------------------

enum class Mode { Run, Step, Next, Finish };

struct Breakpoint {
  int id;
  int32_t routine, index;
};

struct Watch {
  int id;
  int32_t var;
  std::unique_ptr<TalObject> last;
};

Machine* debugged = nullptr;  // the machine the program runs in
Mode mode = Mode::Step;       // stops before the first instruction
int64_t stepsLeft = 1;        // Step and Next: instructions to run before stopping
size_t targetDepth = 0;       // Next: stop at this depth or less; Finish: below it
std::vector<Breakpoint> breakpoints;
std::vector<Watch> watches;
int nextId = 1;
std::vector<size_t> base;     // per routine: its first instruction's slot
std::vector<int> breakCount;  // per slot: breakpoints there
const Instruction* current = nullptr;
int32_t curRoutine = 0, curIndex = 0;
std::unique_ptr<LineReader> input;
std::string lastCommand;
bool ended = false;  // the program has faulted: only inspection is left
struct Quit {};      // thrown to leave the command loop after a fault
// Set by Ctrl-C (SIGINT) while the program runs: stop before the next
// instruction.
volatile sig_atomic_t interrupted = 0;

size_t depth() {
  return static_cast<size_t>(debugged->callTop - debugged->callstack);
}

// ---- Words ----------------------------------------------------------------------

// "main #5 (prog.tasm:9:9)", or "r0 #5" without a debug section.
std::string placeText(int32_t routine, int32_t index) {
  std::string s = routineLabel(routine) + " #" + std::to_string(index + 1);
  std::string p = sourcePlaceText(routine, index);
  if (!p.empty()) s += " (" + p + ")";
  return s;
}

std::string instructionText(int32_t routine, int32_t index) {
  if (index >= debugged->routines[routine].count) return "(past the last instruction)";
  return text::formatInstruction(*debugged, routine, index, kImmediateChars);
}

std::string variableText(int32_t n) {
  std::string name = text::formatVariable(*debugged, debugged->vars + (n - 1));
  if (!variableName(n).empty()) name += " (v" + std::to_string(n) + ")";
  return name;
}

void showPlace(const char* why) {
  std::string s = why;
  if (!s.empty()) s += ": ";
  s += placeText(curRoutine, curIndex) + ": " + instructionText(curRoutine, curIndex) + "\n";
  errPut(s);
}

// Two values alike in every bit: kinds, integers, atom patterns, sizes.
bool identical(const TalObject* a, const TalObject* b) {
  std::vector<std::pair<const TalObject*, const TalObject*>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type != y->type) return false;
    if (x->type == T_INTEGER && x->iVal != y->iVal) return false;
    if (x->type == T_ATOM && std::memcmp(&x->aVal, &y->aVal, sizeof x->aVal) != 0) return false;
    if (x->type == T_SEQUENCE) {
      if (x->size != y->size) return false;
      for (int32_t i = 0; i < x->size; ++i) todo.push_back({x->children + i, y->children + i});
    }
  }
  return true;
}

// ---- Places the user names -------------------------------------------------------

bool isNumber(const std::string& s) {
  return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// A variable by name, vN or N; 0 when there is none.
int32_t findVariable(const std::string& s, std::string& why) {
  int32_t n = 0;
  if (isNumber(s))
    n = std::stoi(s);
  else if ((s[0] == 'v' || s[0] == 'V') && isNumber(s.substr(1)))
    n = std::stoi(s.substr(1));
  else
    n = variableNamed(s);
  if (n >= 1 && n <= debugged->nvars) return n;
  if (n == 0 && !isNumber(s) && !(s[0] == 'v' || s[0] == 'V'))
    why = "no variable " + s + (hasDebugInfo() ? "" : " (the file has no debug section: use vN)");
  else
    why = "no variable " + s + ": the program has " + std::to_string(debugged->nvars);
  return 0;
}

int32_t findRoutine(const std::string& s) {
  if (isNumber(s)) {
    int32_t r = std::stoi(s);
    return r < debugged->nroutines ? r : -1;
  }
  for (int32_t r = 0; r < debugged->nroutines; ++r)
    if (routineName(r) == s) return r;
  if (s == "main") return 0;  // as the assembler takes it
  if (s.size() > 1 && s[0] == 'r' && isNumber(s.substr(1))) return findRoutine(s.substr(1));
  return -1;
}

// The instructions a breakpoint location names.
std::vector<std::pair<int32_t, int32_t>> findLocation(const std::string& s, std::string& why) {
  std::vector<std::pair<int32_t, int32_t>> at;
  bool d = hasDebugInfo();
  size_t hash = s.find('#');
  if (hash != std::string::npos) {
    int32_t r = hash == 0 ? curRoutine : findRoutine(s.substr(0, hash));
    std::string n = s.substr(hash + 1);
    if (r < 0) {
      why = "no routine " + s.substr(0, hash);
    } else if (!isNumber(n) || std::stoi(n) < 1 || std::stoi(n) > debugged->routines[r].count) {
      why = "no instruction " + n + " in " + routineLabel(r) + " (it has " +
            std::to_string(debugged->routines[r].count) + ")";
    } else {
      at.push_back({r, std::stoi(n) - 1});
    }
    return at;
  }
  if (isNumber(s)) {
    if (!d) {
      why = "no line " + s + ": the file has no debug section (use #N or R#N)";
      return at;
    }
    for (int32_t r = 0; r < debugged->nroutines; ++r)
      for (int32_t i = 0; i < debugged->routines[r].count; ++i)
        if (SourcePlace p = sourcePlace(r, i); p.file == 0 && p.line == std::stoi(s)) at.push_back({r, i});
    if (at.empty()) why = "no instruction on line " + s;
    return at;
  }
  int32_t r = findRoutine(s);
  if (r >= 0) {
    if (debugged->routines[r].count == 0)
      why = "routine " + s + " has no instructions";
    else
      at.push_back({r, 0});
    return at;
  }
  for (int32_t k = 0; k < debugged->nroutines; ++k)
    if (int32_t l = labelNamed(k, s); l && l <= debugged->routines[k].count) at.push_back({k, l - 1});
  if (at.empty()) why = "no line, label or routine " + s;
  return at;
}

// ---- Commands ----------------------------------------------------------------------

void cmdBreak(const std::string& arg) {
  std::vector<std::pair<int32_t, int32_t>> at;
  std::string why;
  if (arg.empty())
    at.push_back({curRoutine, curIndex});
  else
    at = findLocation(arg, why);
  if (at.empty()) return errFormat("%s\n", why.c_str());
  for (auto [r, i] : at) {
    if (i >= debugged->routines[r].count) {
      errPut("no instruction here to break at\n");
      continue;
    }
    breakpoints.push_back(Breakpoint{nextId, r, i});
    ++breakCount[base[static_cast<size_t>(r)] + static_cast<size_t>(i)];
    errFormat("breakpoint %d at %s\n", nextId++, placeText(r, i).c_str());
  }
}

void cmdDelete(const std::string& arg) {
  for (size_t k = breakpoints.size(); k-- > 0;) {
    const Breakpoint& b = breakpoints[k];
    if (!arg.empty() && std::to_string(b.id) != arg) continue;
    --breakCount[base[static_cast<size_t>(b.routine)] + static_cast<size_t>(b.index)];
    breakpoints.erase(breakpoints.begin() + static_cast<std::ptrdiff_t>(k));
    if (!arg.empty()) return;
  }
  if (!arg.empty()) errFormat("no breakpoint %s\n", arg.c_str());
}

void cmdBreakpoints() {
  if (breakpoints.empty()) errPut("no breakpoints\n");
  for (const Breakpoint& b : breakpoints)
    errFormat("breakpoint %d at %s\n", b.id, placeText(b.routine, b.index).c_str());
  for (const Watch& w : watches) errFormat("watch %d: %s\n", w.id, variableText(w.var).c_str());
}

void cmdWatch(const std::string& arg) {
  std::string why;
  int32_t n = findVariable(arg, why);
  if (!n) return errFormat("%s\n", why.c_str());
  watches.push_back(Watch{nextId, n, std::make_unique<TalObject>(debugged->vars + (n - 1))});
  errFormat("watch %d: %s = %s\n", nextId++, variableText(n).c_str(),
            text::formatValue(debugged->vars[n - 1], kValueChars).c_str());
}

void cmdUnwatch(const std::string& arg) {
  for (size_t k = watches.size(); k-- > 0;) {
    if (!arg.empty() && std::to_string(watches[k].id) != arg) continue;
    watches.erase(watches.begin() + static_cast<std::ptrdiff_t>(k));
    if (!arg.empty()) return;
  }
  if (!arg.empty()) errFormat("no watch %s\n", arg.c_str());
}

void cmdPrint(const std::string& arg) {
  std::string why;
  int32_t n = arg.empty() ? 0 : findVariable(arg, why);
  if (arg.empty()) why = "print what? (a name, vN or N)";
  if (!n) return errFormat("%s\n", why.c_str());
  errFormat("%s = %s\n", variableText(n).c_str(),
            text::formatValue(debugged->vars[n - 1], kValueChars).c_str());
}

void cmdVars() {
  if (debugged->nvars == 0) errPut("no variables\n");
  for (int32_t n = 1; n <= debugged->nvars; ++n)
    errFormat("%s = %s\n", variableText(n).c_str(),
              text::formatValue(debugged->vars[n - 1], kValueChars).c_str());
}

void cmdStack() {
  int32_t n = debugged->stackSize();
  if (n == 0) return errPut("the value stack is empty\n");
  for (int32_t k = 0; k < n; ++k)
    errFormat("%4d: %s\n", k + 1, text::formatValue(debugged->stackTop[-1 - k], kValueChars).c_str());
}

void cmdBacktrace() {
  errFormat("#0  %s\n", placeText(curRoutine, curIndex).c_str());
  // Index, not pointer, steps: before the first call the array is null.
  for (size_t k = depth(); k-- > 0;) {
    const CallStack& f = debugged->callstack[k];
    auto index = static_cast<int32_t>(f.ipv - debugged->routines[f.rpv].code) - 1;
    errFormat("#%zu  %s\n", depth() - k, placeText(f.rpv, index).c_str());
  }
}

// Ends the session: the program ends here with status 0; after a fault it
// ends as the fault ends it (the stop hook returns).
void quit() {
  if (ended) {
    outFlush();
    errFlush();
    throw Quit{};
  }
  std::_Exit(trace::finishStreams(0));
}

// The largest source file `list` reads.
constexpr size_t kMaxSourceBytes = size_t{16} << 20;

// A source file the debug section names (relative to the current
// directory, as the assembler was given it, or an included file as it was
// opened), the one of the current place. It is untrusted like the
// section: only a regular file is read (a FIFO would hold the session, a
// device may never end, /dev/stdin would take the commands), and at most
// kMaxSourceBytes of it; otherwise `why` says why not.
struct Source {
  int32_t file = -1;  // the section's file it holds
  std::string text, why;
};

void readSource(Source& src, int32_t file) {
  src = Source{file, {}, {}};
  std::string path(debugSourcePath(file)), shown(debugFile(file));
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    src.why = "Can't read " + shown + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    src.why = "Can't show " + shown + ": not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > kMaxSourceBytes) {
    src.why = "Can't show " + shown + ": larger than " + std::to_string(kMaxSourceBytes) + " bytes";
  } else {
    src.text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < src.text.size()) {
      ssize_t n = ::read(fd, src.text.data() + got, src.text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) src.why = "Can't read " + shown + ": " + std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    src.text.resize(got);
  }
  if (fd >= 0) ::close(fd);
}

// The source lines around the current one, escaped as they reach the
// terminal (escapeText).
void cmdList() {
  SourcePlace here = sourcePlace(curRoutine, curIndex);
  if (!hasDebugInfo() || here.line == 0) return errPut("no source line here\n");
  static Source src;
  if (src.file != here.file) readSource(src, here.file);
  if (!src.why.empty()) return errPut(src.why + "\n");
  int32_t first = std::max(1, here.line - 3), last = here.line + 3;
  // One pass to the lines wanted: the file is not indexed.
  size_t at = 0;
  int32_t line = 1;
  bool shown = false;
  while (line <= last && at < src.text.size()) {
    size_t end = src.text.find('\n', at);
    if (end == std::string::npos) end = src.text.size();
    if (line >= first) {
      std::string_view text(src.text.data() + at, end - at);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      errFormat("%s%4d", line == here.line ? "=>" : "  ", line);
      errPut(text.empty() ? "\n" : "  " + escapeText(text) + "\n");
      shown = true;
    }
    at = end + 1;
    ++line;
  }
  if (!shown) errPut(std::string(debugFile(here.file)) + " has no line " + std::to_string(here.line) + "\n");
}

// Runs one command; true when the program is to run on.
bool command(const std::string& line) {
  std::istringstream in(line);
  std::string word, arg, extra;
  in >> word >> arg >> extra;
  if (word.empty()) return false;
  if (!extra.empty()) {
    errFormat("too many words: %s\n", line.c_str());
    return false;
  }
  auto is = [&](const char* full, const char* shortForm = nullptr) {
    return word == full || (shortForm && word == shortForm);
  };
  auto count = [&](int64_t& n) {
    n = 1;
    if (arg.empty()) return true;
    if (!isNumber(arg) || std::stoi(arg) == 0) {
      errFormat("%s needs a count from 1, not %s\n", word.c_str(), arg.c_str());
      return false;
    }
    n = std::stoi(arg);
    return true;
  };
  bool resumes = is("step", "s") || is("next", "n") || is("finish", "fin") || is("continue", "c");
  if (resumes && ended) {
    errPut("the program has ended with a fault; quit to leave\n");
    return false;
  }
  if (is("step", "s")) {
    if (!count(stepsLeft)) return false;
    mode = Mode::Step;
    return true;
  }
  if (is("next", "n")) {
    if (!count(stepsLeft)) return false;
    mode = Mode::Next;
    targetDepth = depth();
    return true;
  }
  if (is("finish", "fin")) {
    if (depth() == 0) {
      errPut("finish: not in a called routine\n");
      return false;
    }
    mode = Mode::Finish;
    targetDepth = depth();
    return true;
  }
  if (is("continue", "c") || is("run", "r")) {
    mode = Mode::Run;
    return true;
  }
  if (is("break", "b"))
    cmdBreak(arg);
  else if (is("delete", "d"))
    cmdDelete(arg);
  else if (is("breakpoints") || (is("info", "i") && (arg == "breakpoints" || arg == "b")))
    cmdBreakpoints();
  else if (is("watch", "w"))
    cmdWatch(arg);
  else if (is("unwatch"))
    cmdUnwatch(arg);
  else if (is("print", "p"))
    cmdPrint(arg);
  else if (is("vars"))
    cmdVars();
  else if (is("stack"))
    cmdStack();
  else if (is("backtrace", "bt"))
    cmdBacktrace();
  else if (is("where"))
    showPlace("");
  else if (is("list", "l"))
    cmdList();
  else if (is("help", "h"))
    errPut(kHelp);
  else if (is("quit", "q"))
    quit();
  else
    errFormat("unknown command %s (help lists them)\n", word.c_str());
  return false;
}

// Reads and runs commands until one lets the program run on. The end of the
// input quits.
void commandLoop() {
  for (;;) {
    outFlush();
    errFlush();
    std::string line;
    if (!input->read("(tal) ", line)) quit();
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (!input->interactive() || lastCommand.empty()) continue;
      line = lastCommand;  // Enter again repeats the last command
    }
    lastCommand = line;
    if (command(line)) return;
  }
}

// ---- The hooks -----------------------------------------------------------------

struct DebugHooks {
  static constexpr bool fuse = false;  // every instruction is its own step

  static void step(Machine&, const Instruction* pc) {
    current = pc;
    curRoutine = debugged->rp;
    curIndex = static_cast<int32_t>(pc - debugged->routines[debugged->rp].code);
    if (curIndex == debugged->routines[debugged->rp].count) return;  // the guard: it faults
    const char* why = nullptr;
    std::string watchText;
    for (Watch& w : watches) {
      const TalObject* now = debugged->vars + (w.var - 1);
      if (identical(now, w.last.get())) continue;
      watchText += "watch " + std::to_string(w.id) + ": " + variableText(w.var) + " = " +
                   text::formatValue(*w.last, kValueChars) + " -> " + text::formatValue(*now, kValueChars) +
                   "\n";
      w.last->mov(now);
    }
    if (!watchText.empty()) why = "";
    size_t d = depth();
    switch (mode) {
      case Mode::Run:
        break;
      case Mode::Step:
        if (--stepsLeft == 0) why = "";
        break;
      case Mode::Next:
        if (d <= targetDepth && --stepsLeft == 0) why = "";
        break;
      case Mode::Finish:
        if (d < targetDepth) why = "";
        break;
    }
    if (interrupted) {
      interrupted = 0;
      why = "interrupted";
    }
    std::string hit;
    if (breakCount[base[static_cast<size_t>(debugged->rp)] + static_cast<size_t>(curIndex)] > 0) {
      for (const Breakpoint& b : breakpoints)
        if (b.routine == debugged->rp && b.index == curIndex) hit = "breakpoint " + std::to_string(b.id);
      why = hit.c_str();
    }
    if (!why) return;
    outFlush();  // what the program printed so far comes first
    errPut(watchText);
    showPlace(why);
    commandLoop();
  }
};

void onStop(StopKind kind, int status) {
  static bool stopping = false;
  if (stopping) return;
  stopping = true;
  outFlush();
  if (kind == StopKind::Exit) {
    errFormat("the program ended with status %d\n", status);
  } else if (kind == StopKind::Abort && current) {
    ended = true;
    showPlace("fault");
    try {
      commandLoop();
    } catch (const Quit&) {
    }
  }
  int end = trace::finishStreams(status);
  if (kind == StopKind::Exit && end != status) std::_Exit(end);
}

const CommandLine kCommandLine = {
    "run-debug",
    "file.bin",
    "Runs a program file as `run` does (interpreted), under a debugger that reads\n"
    "commands from standard input.\n",
    tools::runOptions({}, true),
    1,
    1,
    false,
    "no program file",
    nullptr,
};

}  // namespace

int main(int argc, char** argv) {
  keepStandardDescriptors();
  std::set_new_handler([] { outOfMemory(); });
  std::string epilog = std::string("Commands:\n") + kHelp + "\nDetails: docs/debugger.md\n";
  CommandLine cmd = kCommandLine;
  cmd.epilog = epilog.c_str();
  std::vector<const char*> args;
  if (int status = parseCommandLine(cmd, argc, argv, args); status >= 0) return status;
  const char* file = args[0];
  setToolName("run-debug");
  flushOnSignals();
  debugged = new Machine;  // lives until the process ends
  debugged->maxCallDepth = tools::maxCallDepth;
  reportPlaces(*debugged);  // the place line of a stop, as under run
  if (int status = startMachine(*debugged, file, tools::quiet)) return status;
  reportEndPlaces(*debugged);  // the out-of-memory place and the stopping signal's line, as under run
  input = std::make_unique<LineReader>(0, 2);
  size_t total = 0;
  base = trace::instructionSlots(*debugged, total);
  breakCount.assign(total, 0);
  trace::interleaveOutput();
  setStopHook(onStop);
  setErrorWriter([](const char* p, size_t n) { errPut(p, n); });  // in order with the debugger's lines
  struct sigaction sa {};
  sa.sa_handler = [](int) { interrupted = 1; };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  DebugHooks hooks;
  execute(*debugged, hooks);
}

}  // namespace tal::debug

int main(int argc, char** argv) {
  return tal::debug::main(argc, argv);
}
