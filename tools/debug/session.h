#pragma once
// The state of a run-debug session, shared by the hooks that run the
// program (run_debug.cpp) and the commands (commands.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tools/debug/condition.h"

namespace tal::debug {

// How the program runs on after a command: to the next stop of any kind
// (Run), for a number of instructions (Step, Next: over calls), out of the
// current routine (Finish), past the current instruction in this routine
// or out of it (Until), to a place (Until with targets, Advance).
enum class Mode { Run, Step, Next, Finish, Until, Advance };

struct Breakpoint {
  int id;
  int32_t routine, index;
  bool temporary = false;  // deleted when it stops the program
  bool conditional = false;
  Condition condition;
  uint64_t hits = 0;  // times it stopped the program
  bool enabled = true;
};

struct Watch {
  int id;
  int32_t var;
  std::unique_ptr<TalObject> last;  // the value last seen
  bool enabled = true;
};

struct Display {
  int id;
  int32_t var;
};

// Where the program is: running (stopped before an instruction), or ended
// by END or ERR, or by a fault (stopped at its instruction, the machine as
// the end left it).
enum class Phase { Running, Ended, Faulted };

struct Session {
  Machine* m = nullptr;
  Phase phase = Phase::Running;
  int endStatus = 0;  // the status the ended program ends the process with

  Mode mode = Mode::Step;       // stops before the first instruction
  int64_t stepsLeft = 1;        // Step and Next: instructions to run before stopping
  size_t targetDepth = 0;       // Next, Until: stop at this depth or less; Finish: below it
  int32_t fromIndex = 0;        // Until without a place: stop past this instruction
  std::vector<size_t> targets;  // Until and Advance to a place: its slots

  std::vector<Breakpoint> breakpoints;
  std::vector<Watch> watches;
  std::vector<Display> displays;
  int nextId = 1;  // breakpoints and watches share their numbers
  int nextDisplay = 1;

  std::vector<size_t> base;     // per routine: its first instruction's slot
  std::vector<int> breakCount;  // per slot: breakpoints there

  int32_t curRoutine = 0, curIndex = 0;  // the place of the last stop
  uint64_t begun = 0;                    // instructions let run since the start
  uint64_t stops = 0;                    // stops so far (list goes on until the next)

  // `list` without a place goes on after the lines it showed last.
  int32_t listFile = -1, listNext = 0;
  uint64_t listStops = 0;

  size_t depth() const { return static_cast<size_t>(m->callTop - m->callstack); }
  size_t slot(int32_t routine, int32_t index) const {
    return base[static_cast<size_t>(routine)] + static_cast<size_t>(index);
  }
};

extern Session S;

// Thrown by run and start: the program starts again from its first
// instruction; with stopFirst, it stops there.
struct Restart {
  bool stopFirst;
};

// ---- commands.cpp --------------------------------------------------------------

// Runs one command line; true when the program is to run on.
bool runCommand(const std::string& line);
// Whether an empty line typed after this one runs it again (step, list:
// yes; run, break: no).
bool repeatable(const std::string& line);
// The commands, a line each, for help and --help.
std::string commandsHelp();
// The stop: the reason (empty, or "breakpoint 1"...), the place and its
// instruction, then the displays.
void showStop(const std::string& why);
void showDisplays();
// "main #5 (prog.tasm:9:9)", or "r0 #5" without a debug section.
std::string placeText(int32_t routine, int32_t index);
std::string variableText(int32_t n);
std::string valueText(const TalObject& v);
// Two values alike in every bit: kinds, integers, atom patterns, sizes.
bool identical(const TalObject* a, const TalObject* b);

// ---- run_debug.cpp ----------------------------------------------------------

// Ends the session: the program ends here with status 0; once it has
// ended, the process ends as the program's end has it.
[[noreturn]] void quitSession();

}  // namespace tal::debug
