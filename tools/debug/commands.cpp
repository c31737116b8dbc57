// run-debug's commands: the table of names, short forms and help, and what
// each does. docs/debugger.md describes them and what they print.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/debuginfo.h"
#include "engine/describe.h"
#include "runtime/output.h"
#include "tools/debug/session.h"
#include "tools/debug/sources.h"
#include "tools/text/disassembler.h"
#include "tools/trace/errstream.h"

namespace tal::debug {

// The one session that the commands below read and change: the machine, the current place, the
// breakpoints, watches and displays, and how the program is to run on.
Session S;

namespace {

using trace::errFormat;
using trace::errPut;

// Longest value `print`, `stack`, `display` and `watch` show; longer ones
// end in "…".
constexpr size_t kValueChars = 200;
// Lines `list` shows around a place, before and after it; and at once.
constexpr int32_t kListAround = 3;
// With 3 lines on either side this is 7, so a continued listing is as long as one around a place.
constexpr int32_t kListLines = 2 * kListAround + 1;

// Nine digits at most, so that std::stoi on an accepted word cannot overflow: 999999999 fits in an
// int. A sign, an empty word or a longer number is refused, and callers test this before they
// convert.
bool isNumber(std::string_view s) {
  return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The first word of s, and the rest after its blanks.
std::pair<std::string_view, std::string_view> firstWord(std::string_view s) {
  // Both results are views into s, so the text behind s must outlive them. "  fib  if n > 1 "
  // gives "fib" and "if n > 1"; an empty or blank s gives two empty views, which is how callers
  // see that nothing is left.
  s = trim(s);
  size_t e = 0;
  while (e < s.size() && !isBlank(s[e])) ++e;
  return {s.substr(0, e), trim(s.substr(e))};
}

// The words of s, split at blanks.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto [w, rest] = firstWord(s); !w.empty(); std::tie(w, rest) = firstWord(rest)) out.push_back(w);
  return out;
}

std::string shown(std::string_view s) {
  return escapeText(s);
}

void reply(const std::string& line) {
  errPut(line + "\n");
}

int32_t routineCount() {
  return S.m->nroutines;
}

int32_t instructionCount(int32_t r) {
  return S.m->routines[r].count;
}

// ---- Places the user names -------------------------------------------------------

using Place = std::pair<int32_t, int32_t>;  // routine, 0-based instruction

// The routine's index, or -1 when there is none. The order decides between readings: a plain
// number is only ever an index, then the routines' own names are tried, and only then main and rN.
// A routine really named main or r3 therefore wins over routine 0 or routine 3.
int32_t findRoutine(std::string_view s) {
  if (isNumber(s)) {
    int32_t r = std::stoi(std::string(s));
    return r < routineCount() ? r : -1;
  }
  for (int32_t r = 0; r < routineCount(); ++r)
    if (routineName(*S.m, r) == s) return r;
  if (s == "main") return 0;  // as the assembler takes it
  // Calls itself once at most, because what follows the r is a number and the first branch answers
  // for it.
  if (s.size() > 1 && s[0] == 'r' && isNumber(s.substr(1))) return findRoutine(s.substr(1));
  return -1;
}

bool samePlace(SourcePlace a, SourcePlace b) {
  return a.file == b.file && a.line == b.line;
}

// The file the current place is in: line numbers alone name its lines.
int32_t currentFile() {
  // The current place may lie one past the last instruction, where no source place can be asked
  // for, so the last instruction stands in for it. In a routine without instructions the answer is
  // file 0.
  int32_t i = S.curIndex;
  if (i >= instructionCount(S.curRoutine)) i = instructionCount(S.curRoutine) - 1;
  return i >= 0 ? sourcePlace(*S.m, S.curRoutine, i).file : 0;
}

// The files a FILE of FILE:LINE names: the section's name itself, or its
// last components ("text.tasm", "lib/text.tasm").
std::vector<int32_t> findFiles(std::string_view spec, std::string& why) {
  std::vector<int32_t> out;
  for (int32_t f = 0; f < debugFileCount(*S.m); ++f) {
    // The character before the matched end must be a slash: "text.tasm" finds "lib/text.tasm" but
    // not "context.tasm". The test that p is longer than spec comes first and keeps both
    // subtractions from wrapping around. Several files can match, and all of them are returned.
    std::string_view p = debugSourcePath(*S.m, f);
    if (p == spec || (p.size() > spec.size() && p.substr(p.size() - spec.size()) == spec &&
                      p[p.size() - spec.size() - 1] == '/'))
      out.push_back(f);
  }
  if (out.empty()) {
    why = "no source file " + shown(spec) + " in the program (it has ";
    // Names eight files at most; an ellipsis stands for the others.
    for (int32_t f = 0; f < debugFileCount(*S.m) && f < 8; ++f)
      why += (f ? ", " : "") + std::string(debugFile(*S.m, f));
    why += debugFileCount(*S.m) > 8 ? ", …)" : ")";
  }
  return out;
}

// The instructions a line of a file begins: on a line with several (a
// macro's expansion), the first of each run of them.
std::vector<Place> lineInstructions(int32_t file, int32_t line) {
  std::vector<Place> at;
  for (int32_t r = 0; r < routineCount(); ++r)
    for (int32_t i = 0; i < instructionCount(r); ++i) {
      SourcePlace p = sourcePlace(*S.m, r, i);
      if (p.file == file && p.line == line && !(i > 0 && samePlace(sourcePlace(*S.m, r, i - 1), p)))
        at.push_back({r, i});
    }
  return at;
}

// A line's instructions; on a line without one, those of the next line of
// the file that has one, with a note saying so.
std::vector<Place> lineOrNext(int32_t file, int32_t line, std::string& note, std::string& why) {
  std::vector<Place> at = lineInstructions(file, line);
  if (!at.empty()) return at;
  int32_t next = 0;
  for (int32_t r = 0; r < routineCount(); ++r)
    for (int32_t i = 0; i < instructionCount(r); ++i) {
      SourcePlace p = sourcePlace(*S.m, r, i);
      if (p.file == file && p.line > line && (next == 0 || p.line < next)) next = p.line;
    }
  std::string name(debugFile(*S.m, file));
  if (next == 0) {
    why = "no instruction on line " + std::to_string(line) + " of " + name + " or after it";
    return at;
  }
  // Appended, not assigned: findLocation calls this once per matching file, and each may have
  // something to say.
  note += "line " + std::to_string(line) + " of " + name + " has no instruction: line " +
          std::to_string(next) + " is the next that has one\n";
  return lineInstructions(file, next);
}

// The instructions a location names (docs/debugger.md, LOC); `note` gets
// what was made of it, when that is not what it says.
std::vector<Place> findLocation(std::string_view s, std::string& why, std::string& note) {
  // The forms are tried in a fixed order: # first, then line numbers, then routines, then labels.
  // A bare number is thus a line here, though findRoutine would take it as a routine, and a
  // routine hides a label of the same name. An empty result means that why holds the reason;
  // callers pass why and note empty.
  std::vector<Place> at;
  bool d = hasDebugInfo(*S.m);
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    // "#5" means the current routine and "fib#5" the one named before the sign. Users count
    // instructions from 1 and Place from 0, so both end up with index 4.
    int32_t r = hash == 0 ? S.curRoutine : findRoutine(s.substr(0, hash));
    std::string_view n = s.substr(hash + 1);
    if (r < 0) {
      why = "no routine " + shown(s.substr(0, hash));
    } else if (!isNumber(n) || std::stoi(std::string(n)) < 1 ||
               std::stoi(std::string(n)) > instructionCount(r)) {
      why = "no instruction " + shown(n) + " in " + routineLabel(*S.m, r) + " (it has " +
            std::to_string(instructionCount(r)) + ")";
    } else {
      at.push_back({r, std::stoi(std::string(n)) - 1});
    }
    return at;
  }
  size_t colon = s.rfind(':');
  // The last colon separates file and line, so a file name may hold colons itself. When no number
  // follows it, the text is left to be looked up as a routine or label.
  bool fileLine = colon != std::string_view::npos && isNumber(s.substr(colon + 1));
  if (isNumber(s) || fileLine) {
    if (!d) {
      why = "no line " + shown(s) + ": the file has no debug section (use #N or R#N)";
      return at;
    }
    int32_t line = std::stoi(std::string(fileLine ? s.substr(colon + 1) : s));
    std::vector<int32_t> files =
        fileLine ? findFiles(s.substr(0, colon), why) : std::vector<int32_t>{currentFile()};
    for (int32_t f : files) {
      std::string w;
      std::vector<Place> more = lineOrNext(f, line, note, w);
      at.insert(at.end(), more.begin(), more.end());
      // Keeps the first file's reason when several fail. It is dropped below if another file gave
      // a place, so why is set only along with an empty result.
      if (why.empty() && more.empty()) why = w;
    }
    if (!at.empty()) why.clear();
    return at;
  }
  int32_t r = findRoutine(s);
  if (r >= 0) {
    if (instructionCount(r) == 0)
      why = "routine " + shown(s) + " has no instructions";
    else
      at.push_back({r, 0});
    return at;
  }
  for (int32_t k = 0; k < routineCount(); ++k)
    if (int32_t l = labelNamed(*S.m, k, s); l && l <= instructionCount(k)) at.push_back({k, l - 1});
  if (at.empty())
    why = "no line, label or routine " + shown(s) +
          (d ? "" : " (the file has no debug section: use #N or R#N)");
  return at;
}

// ---- Words ----------------------------------------------------------------------

std::string instructionText(int32_t routine, int32_t index) {
  // The current place can be here when a routine has run off its end, so callers need not check
  // before they ask for the text.
  if (index >= instructionCount(routine)) return "(past the last instruction)";
  return text::formatInstruction(*S.m, routine, index, kImmediateChars);
}

std::string breakpointText(const Breakpoint& b) {
  std::string s = std::string(b.temporary ? "temporary breakpoint " : "breakpoint ") + std::to_string(b.id) +
                  " at " + placeText(b.routine, b.index);
  if (b.conditional) s += " if " + shown(b.condition.text());
  if (!b.enabled) s += ", disabled";
  return s;
}

std::string watchText(const Watch& w) {
  return "watch " + std::to_string(w.id) + ": " + variableText(w.var) + (w.enabled ? "" : ", disabled");
}

// Variables are numbered from 1 and the machine's array from 0, hence the - 1 here and wherever
// vars is indexed by a variable's number.
std::string displayText(const Display& d) {
  return std::to_string(d.id) + ": " + variableText(d.var) + " = " + valueText(S.m->vars[d.var - 1]);
}

// ---- Breakpoints, watches, displays ---------------------------------------------

void removeBreakpoint(size_t k) {
  const Breakpoint& b = S.breakpoints[k];
  // breakCount holds how many breakpoints sit at each slot, enabled or not, and has to fall with
  // each one removed. This comes before the erase because b refers into the vector and is no
  // longer valid after it.
  --S.breakCount[S.slot(b.routine, b.index)];
  S.breakpoints.erase(S.breakpoints.begin() + static_cast<std::ptrdiff_t>(k));
}

// "LOC", "LOC if COND" or "if COND" (here).
bool splitCondition(std::string_view arg, std::string_view& loc, std::string_view& cond, bool& conditional) {
  auto [first, rest] = firstWord(arg);
  loc = first;
  // For "if i == 3" the place is left empty, meaning here, and rest goes back to the whole
  // argument so that the code below finds the if in both forms. For "fib if n > 1" it already
  // starts at the if.
  if (first == "if") {
    loc = {};
    rest = trim(arg);
  }
  conditional = false;
  if (rest.empty()) return true;
  auto [word, after] = firstWord(rest);
  if (word != "if") {
    reply("expected if CONDITION after " + shown(loc) + ", found " + shown(rest));
    return false;
  }
  conditional = true;
  // May be empty, as in "fib if"; cmdBreak refuses that with conditional set.
  cond = after;
  return true;
}

// All checks come before the first breakpoint is made, so a refused command adds nothing and uses
// up no number. A place that stands for several instructions, such as a label found in three
// routines, gives a breakpoint with a number of its own for each.
bool cmdBreak(std::string_view arg, bool temporary) {
  std::string_view loc, cond;
  bool conditional;
  if (!splitCondition(arg, loc, cond, conditional)) return false;
  std::vector<Place> at;
  std::string why, note;
  if (loc.empty()) {
    // Past the last instruction there is nothing that could be about to run, so no breakpoint can
    // go there.
    if (S.curIndex >= instructionCount(S.curRoutine)) {
      reply("no instruction here to break at");
      return false;
    }
    at.push_back({S.curRoutine, S.curIndex});
  } else {
    at = findLocation(loc, why, note);
  }
  if (at.empty()) {
    reply(why);
    return false;
  }
  // Only tries the condition out; the breakpoints parse it again for themselves.
  Condition check;
  if (conditional && cond.empty()) {
    reply("expected a condition after if");
    return false;
  }
  if (conditional) {
    std::string bad = check.parse(*S.m, cond);
    if (!bad.empty()) {
      reply("condition " + shown(trim(cond)) + ": " + bad);
      return false;
    }
  }
  errPut(note);
  for (auto [r, i] : at) {
    Breakpoint b{S.nextId++, r, i, temporary, conditional, {}, 0};
    // Each breakpoint has its own Condition. The same text has just been parsed into check without
    // complaint, so the result is not looked at again.
    if (conditional) b.condition.parse(*S.m, cond);
    ++S.breakCount[S.slot(r, i)];
    // The text is made while b still holds its condition; the next line moves it away.
    reply(breakpointText(b));
    S.breakpoints.push_back(std::move(b));
  }
  return false;
}

// The numbers of a list ("1 3 4"); false (said) when one is not a number.
bool numbers(const char* command, std::string_view arg, std::vector<int>& out) {
  // On a bad word out may already hold the numbers before it, so callers drop the list when this
  // returns false. An empty argument is accepted and leaves out empty, which they take to mean all
  // entries.
  for (std::string_view w : words(arg)) {
    if (!isNumber(w)) {
      reply(std::string(command) + " takes numbers (info " +
            (std::strcmp(command, "undisplay") == 0 ? "display" : "breakpoints") + " lists them), not " +
            shown(w));
      return false;
    }
    out.push_back(std::stoi(std::string(w)));
  }
  return true;
}

bool cmdUndisplay(std::string_view arg);

bool cmdDelete(std::string_view arg) {
  auto [first, rest] = firstWord(arg);
  // Displays are numbered apart from breakpoints and watches, so they need this word to be told
  // from them. "delete display" without numbers removes every display.
  if (first == "display") return cmdUndisplay(rest);
  std::vector<int> ids;
  if (!numbers("delete", arg, ids)) return false;
  // Going through removeBreakpoint, not clear, keeps breakCount right; taking the last one each
  // time means no others have to be shifted.
  if (ids.empty()) {
    while (!S.breakpoints.empty()) removeBreakpoint(S.breakpoints.size() - 1);
    S.watches.clear();
  }
  for (int id : ids) {
    // Breakpoints and watches draw their numbers from the same counter, so an id fits one of the
    // two lists at most. In "delete 3 3" the second 3 is reported as missing.
    auto b = std::find_if(S.breakpoints.begin(), S.breakpoints.end(),
                          [&](const Breakpoint& x) { return x.id == id; });
    auto w = std::find_if(S.watches.begin(), S.watches.end(), [&](const Watch& x) { return x.id == id; });
    if (b != S.breakpoints.end())
      removeBreakpoint(static_cast<size_t>(b - S.breakpoints.begin()));
    else if (w != S.watches.end())
      S.watches.erase(w);
    else
      reply("no breakpoint or watch " + std::to_string(id));
  }
  return false;
}

// enable and disable: breakpoints and watches N..., or all of them. A watch
// enabled again compares with the value its variable has then.
bool setEnabled(const char* command, std::string_view arg, bool on) {
  std::vector<int> ids;
  if (!numbers(command, arg, ids)) return false;
  // No numbers at all selects everything.
  auto wanted = [&](int id) { return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end(); };
  std::vector<int> found;
  for (Breakpoint& b : S.breakpoints)
    if (wanted(b.id)) {
      b.enabled = on;
      found.push_back(b.id);
    }
  for (Watch& w : S.watches)
    if (wanted(w.id)) {
      // Only a watch that was off takes the present value. One that is already on keeps its old
      // value, so a change not yet noticed is not lost when enable names it again.
      if (on && !w.enabled) w.last->mov(S.m->heap, S.m->vars + (w.var - 1));
      w.enabled = on;
      found.push_back(w.id);
    }
  // Numbers that matched neither list are reported after the others have been changed, so one
  // wrong number does not hold back the rest.
  for (int id : ids)
    if (std::find(found.begin(), found.end(), id) == found.end())
      reply("no breakpoint or watch " + std::to_string(id));
  return false;
}

bool cmdCondition(std::string_view arg) {
  auto [n, cond] = firstWord(arg);
  if (!isNumber(n)) {
    reply("condition needs a breakpoint's number (info breakpoints lists them), then the condition");
    return false;
  }
  int id = std::stoi(std::string(n));
  auto b = std::find_if(S.breakpoints.begin(), S.breakpoints.end(),
                        [&](const Breakpoint& x) { return x.id == id; });
  if (b == S.breakpoints.end()) {
    reply("no breakpoint " + std::to_string(id));
    return false;
  }
  // Clears the flag only; whether the breakpoint is enabled stays as it was.
  if (cond.empty()) {
    b->conditional = false;
    reply("breakpoint " + std::to_string(id) + " stops every time");
    return false;
  }
  // Parsed into a separate object first, so that a mistake leaves the breakpoint with the
  // condition it had.
  Condition c;
  std::string bad = c.parse(*S.m, cond);
  if (!bad.empty()) {
    reply("condition " + shown(cond) + ": " + bad);
    return false;
  }
  b->condition = std::move(c);
  b->conditional = true;
  reply(breakpointText(*b));
  return false;
}

bool cmdBreakpoints() {
  if (S.breakpoints.empty() && S.watches.empty()) reply("no breakpoints or watches");
  for (const Breakpoint& b : S.breakpoints) {
    std::string s = breakpointText(b);
    if (b.hits) s += ", hit " + std::to_string(b.hits) + (b.hits == 1 ? " time" : " times");
    reply(s);
  }
  for (const Watch& w : S.watches) reply(watchText(w));
  return false;
}

// The variable arg names, or 0 (said).
int32_t variableArg(std::string_view arg) {
  std::string why;
  // The result counts from 1, which leaves 0 free to mean that no variable was found and the user
  // has been told.
  int32_t n = arg.empty() ? 0 : findVariable(*S.m, arg, why);
  if (arg.empty()) why = "expected a variable (a name, vN or N)";
  if (!n) reply(why);
  return n;
}

bool cmdWatch(std::string_view arg) {
  int32_t n = variableArg(arg);
  if (!n) return false;
  // The watch owns an object made from the variable's present value, against which later values
  // are compared. nextId is read here and raised only in the reply below, so both show the same
  // number.
  S.watches.push_back(Watch{S.nextId, n, std::make_unique<TalObject>(S.m->heap, S.m->vars + (n - 1))});
  reply("watch " + std::to_string(S.nextId++) + ": " + variableText(n) + " = " + valueText(S.m->vars[n - 1]));
  return false;
}

// Removes the entries of `list` that the numbers in arg name, or all of
// them; `what` names one in messages ("watch").
template <class T>
bool removeNumbered(const char* command, const char* what, std::vector<T>& list, std::string_view arg) {
  // Goes by the list it was given alone: unwatch with a breakpoint's number answers that there is
  // no such watch. Wrong numbers are reported one by one and the remaining ones are still removed.
  std::vector<int> ids;
  if (!numbers(command, arg, ids)) return false;
  if (ids.empty()) list.clear();
  for (int id : ids) {
    auto e = std::find_if(list.begin(), list.end(), [&](const T& x) { return x.id == id; });
    if (e == list.end())
      reply(std::string("no ") + what + " " + std::to_string(id));
    else
      list.erase(e);
  }
  return false;
}

bool cmdUnwatch(std::string_view arg) {
  return removeNumbered("unwatch", "watch", S.watches, arg);
}

bool cmdDisplay(std::string_view arg) {
  if (arg.empty()) {
    if (S.displays.empty()) reply("no displays");
    showDisplays();
    return false;
  }
  int32_t n = variableArg(arg);
  if (!n) return false;
  // The counter is separate from nextId, so display 1 and breakpoint 1 can exist together.
  S.displays.push_back(Display{S.nextDisplay++, n});
  reply(displayText(S.displays.back()));
  return false;
}

bool cmdUndisplay(std::string_view arg) {
  return removeNumbered("undisplay", "display", S.displays, arg);
}

// ---- Running on -------------------------------------------------------------------

// The program can run on; else says why not.
bool running() {
  // The commands that resume the program ask this first, before they change the mode or the
  // target, so a refusal leaves the session as it was.
  if (S.phase == Phase::Running) return true;
  reply(std::string("the program has ended") + (S.phase == Phase::Faulted ? " with a fault" : "") +
        "; run starts it again");
  return false;
}

bool count(const char* command, std::string_view arg) {
  // One step is the default, so "step" and "step 1" are the same, while "step 5" sets 5. A count
  // of 0 is refused.
  S.stepsLeft = 1;
  if (arg.empty()) return true;
  if (!isNumber(arg) || std::stoi(std::string(arg)) == 0) {
    reply(std::string(command) + " needs a count from 1, not " + shown(arg));
    return false;
  }
  S.stepsLeft = std::stoi(std::string(arg));
  return true;
}

bool cmdStep(std::string_view arg) {
  // The mode is set only after both checks have passed, and true then tells the caller to let the
  // program go on.
  if (!running() || !count("step", arg)) return false;
  S.mode = Mode::Step;
  return true;
}

bool cmdNext(std::string_view arg) {
  if (!running() || !count("next", arg)) return false;
  S.mode = Mode::Next;
  // Remembers how many calls are active now. While a routine called from here runs, the depth is
  // greater than this, which is how its instructions can be told from those of the current
  // routine.
  S.targetDepth = S.depth();
  return true;
}

bool cmdFinish(std::string_view) {
  if (!running()) return false;
  // Depth 0 is the routine the program began in; it has no caller to return to.
  if (S.depth() == 0) {
    reply("finish: not in a called routine");
    return false;
  }
  S.mode = Mode::Finish;
  S.targetDepth = S.depth();
  return true;
}

// until and advance: to a place (any of those LOC names), or out of the
// current routine.
bool runTo(std::string_view arg, Mode mode) {
  if (!running()) return false;
  // Targets of an earlier until or advance must not stop this one. Without a place, as until
  // allows, the list stays empty and only the depth and the starting instruction recorded below
  // describe where to stop.
  S.targets.clear();
  if (!arg.empty()) {
    std::string why, note;
    std::vector<Place> at = findLocation(arg, why, note);
    if (at.empty()) {
      reply(why);
      return false;
    }
    errPut(note);
    // Targets are kept as slots, the same single number for routine and instruction that indexes
    // breakCount.
    for (auto [r, i] : at) S.targets.push_back(S.slot(r, i));
  }
  S.mode = mode;
  S.targetDepth = S.depth();
  S.fromIndex = S.curIndex;
  return true;
}

bool cmdUntil(std::string_view arg) {
  return runTo(arg, Mode::Until);
}

bool cmdAdvance(std::string_view arg) {
  // until has a meaning without a place, but advance has none, so it is refused here and runTo
  // does not see an empty argument from it.
  if (arg.empty()) {
    reply("advance needs a place (LOC: a line, a label, a routine, #N or R#N)");
    return false;
  }
  return runTo(arg, Mode::Advance);
}

bool cmdContinue(std::string_view) {
  if (!running()) return false;
  S.mode = Mode::Run;
  return true;
}

// Before the first instruction has run there is nothing to start again.
bool cmdRun(std::string_view) {
  // A program that has not begun is already in its starting state, so it simply runs on. In every
  // other case, including after a fault or the end, a restart is needed.
  if (S.phase == Phase::Running && S.begun == 0) {
    S.mode = Mode::Run;
    return true;
  }
  // Leaves by exception, so nothing on the way out goes on working with the present machine. The
  // flag is false here because the program is to run at once, and true in start, which stops
  // before instruction 1.
  throw Restart{false};
}

bool cmdStart(std::string_view) {
  if (S.phase == Phase::Running && S.begun == 0) {
    // Already at the start, so only the place and the displays are shown again.
    showStop("");
    return false;
  }
  throw Restart{true};
}

// ---- Looking -----------------------------------------------------------------

bool cmdPrint(std::string_view arg) {
  int32_t n = variableArg(arg);
  if (!n) return false;
  reply(variableText(n) + " = " + valueText(S.m->vars[n - 1]));
  return false;
}

bool cmdSet(std::string_view arg) {
  auto [word, rest] = firstWord(arg);
  if (word != "var" && word != "variable") {
    reply("set var VAR = LITERAL gives a variable a value");
    return false;
  }
  // The first equals sign divides name from value, so a value such as "a=b" in quotes may contain
  // more of them. Without any sign the whole rest is searched for a name, which gives the better
  // message below.
  size_t eq = rest.find('=');
  std::string_view name = firstWord(rest.substr(0, eq)).first;
  if (name.empty()) {
    reply("set var: expected a variable, then = and a value");
    return false;
  }
  // The missing sign is tested first, as the length after it would make no sense without one. rest
  // begins with the name, so name.size() is where the gap starts: "x=3" and "x = 3" pass, "x y =
  // 3" is refused.
  if (eq == std::string_view::npos || !trim(rest.substr(name.size(), eq - name.size())).empty()) {
    reply("set var: expected = and a value after " + shown(name));
    return false;
  }
  int32_t n = variableArg(name);
  if (!n) return false;
  std::string why;
  // The value is complete before the variable is touched, so a literal that cannot be read leaves
  // the old value in place.
  std::unique_ptr<TalObject> v = parseValue(S.m->heap, rest.substr(eq + 1), why);
  if (!v) {
    reply("set var " + shown(name) + ": " + why);
    return false;
  }
  TalObject* var = S.m->vars + (n - 1);
  var->mov(S.m->heap, v.get());
  for (Watch& w : S.watches)  // the debugger's own change is not one the program made
    if (w.var == n) w.last->mov(S.m->heap, var);
  reply(variableText(n) + " = " + valueText(*var));
  return false;
}

bool cmdVars(std::string_view) {
  if (S.m->nvars == 0) reply("no variables");
  for (int32_t n = 1; n <= S.m->nvars; ++n) reply(variableText(n) + " = " + valueText(S.m->vars[n - 1]));
  return false;
}

bool cmdStack(std::string_view) {
  int32_t n = S.m->stackSize();
  if (n == 0) reply("the value stack is empty");
  // stackTop points one past the topmost value, so -1 is the top, printed as 1, and the numbers
  // grow towards the bottom.
  for (int32_t k = 0; k < n; ++k) errFormat("%4d: %s\n", k + 1, valueText(S.m->stackTop[-1 - k]).c_str());
  return false;
}

bool cmdBacktrace(std::string_view) {
  errFormat("#0  %s\n", placeText(S.curRoutine, S.curIndex).c_str());
  // Index, not pointer, steps: before the first call the array is null.
  size_t d = S.depth();
  // Goes from the latest call to the first. With two active calls, k is 1 and then 0, and d - k
  // numbers them #1 and #2. Testing before the decrement lets the unsigned k stop at 0.
  for (size_t k = d; k-- > 0;) {
    const CallStack& f = S.m->callstack[k];
    // ipv points to the instruction after the call, where the caller will go on. If the call has
    // index 4, ipv is code + 5, and the - 1 leads back to the call, shown as #5.
    auto index = static_cast<int32_t>(f.ipv - S.m->routines[f.rpv].code) - 1;
    errFormat("#%zu  %s\n", d - k, placeText(f.rpv, index).c_str());
  }
  return false;
}

bool cmdFrame(std::string_view) {
  reply(placeText(S.curRoutine, S.curIndex) + ": " + instructionText(S.curRoutine, S.curIndex));
  return false;
}

// Lines first..last of a file, "=>" at the current place's line; `wanted`
// is the line asked for, in the message when the file is shorter.
void showLines(int32_t file, int32_t first, int32_t last, int32_t wanted) {
  std::string why;
  // Null when the source cannot be had, with the reason in why.
  const std::string* text = sourceText(file, why);
  if (!text) {
    reply(why);
    return;
  }
  // Gives fewer lines than asked for when the file ends early, and none when first lies beyond its
  // end.
  std::vector<std::string> lines = sourceLines(*text, first, last);
  if (lines.empty()) {
    reply(std::string(debugFile(*S.m, file)) + " has no line " + std::to_string(wanted));
    return;
  }
  SourcePlace here = sourcePlace(*S.m, S.curRoutine, S.curIndex);
  for (size_t k = 0; k < lines.size(); ++k) {
    int32_t line = first + static_cast<int32_t>(k);
    errFormat("%s%4d", here.file == file && here.line == line ? "=>" : "  ", line);
    // An empty line gets no trailing blanks.
    errPut(lines[k].empty() ? "\n" : "  " + escapeText(lines[k]) + "\n");
  }
  S.listFile = file;
  // Counted from the lines really shown: after 7 to 13 it is 14, which a bare list starts from
  // next. listStops ties this to the present stop, so that list begins around the new place once
  // the program has moved.
  S.listNext = first + static_cast<int32_t>(lines.size());
  S.listStops = S.stops;
}

bool cmdList(std::string_view arg) {
  if (!hasDebugInfo(*S.m)) {
    reply("no source lines: the file has no debug section");
    return false;
  }
  auto around = [](int32_t file, int32_t line) {
    showLines(file, std::max(1, line - kListAround), line + kListAround, line);
  };
  if (arg.empty()) {
    if (S.listFile >= 0 && S.listStops == S.stops) {
      showLines(S.listFile, S.listNext, S.listNext + kListLines - 1, S.listNext);
      return false;
    }
    SourcePlace here = sourcePlace(*S.m, S.curRoutine, S.curIndex);
    if (here.line == 0) {
      reply("no source line here");
      return false;
    }
    around(here.file, here.line);
    return false;
  }
  // A line is shown whether or not it has an instruction.
  size_t colon = arg.rfind(':');
  bool fileLine = colon != std::string_view::npos && isNumber(arg.substr(colon + 1));
  if (isNumber(arg) || fileLine) {
    std::string why;
    std::vector<int32_t> files =
        fileLine ? findFiles(arg.substr(0, colon), why) : std::vector<int32_t>{currentFile()};
    if (files.empty()) {
      reply(why);
      return false;
    }
    // When a file name fits several files, the first is shown; a listing, unlike a breakpoint, has
    // room for only one place.
    around(files[0], std::stoi(std::string(fileLine ? arg.substr(colon + 1) : arg)));
    return false;
  }
  std::string why, note;
  // Only routines, labels and # forms get this far, and these leave note empty, so it is not
  // printed. Of several places the first is listed.
  std::vector<Place> at = findLocation(arg, why, note);
  if (at.empty()) {
    reply(why);
    return false;
  }
  SourcePlace p = sourcePlace(*S.m, at[0].first, at[0].second);
  around(p.file, p.line);
  return false;
}

bool cmdDirectory(std::string_view arg) {
  if (!arg.empty()) {
    std::string why = addSourceFolder(std::string(arg));
    if (!why.empty()) {
      reply("Can't look in " + shown(arg) + ": " + why);
      return false;
    }
  }
  // Reached with no argument as well as after a folder was added, so the user sees the resulting
  // search either way.
  reply(sourceSearchText());
  return false;
}

bool cmdRegisters(std::string_view) {
  const Machine& m = *S.m;
  reply("rp = " + std::to_string(S.curRoutine) + " (" + routineLabel(*S.m, S.curRoutine) + ")");
  // The register counts from 0 and the place text from 1, so ip = 4 stands beside #5.
  reply("ip = " + std::to_string(S.curIndex) + " (" + placeText(S.curRoutine, S.curIndex) + ")");
  // rv is a pointer into vars; its distance from the start, plus 1, is the variable's number. It
  // is null until the program has set it.
  reply(m.rv ? "rv = " + variableText(static_cast<int32_t>(m.rv - m.vars) + 1) : "rv = none (no setrv yet)");
  reply("IX = " + formatAtom(m.IX));
  return false;
}

bool cmdSource(std::string_view) {
  SourcePlace here = sourcePlace(*S.m, S.curRoutine, S.curIndex);
  if (!hasDebugInfo(*S.m) || here.line == 0) {
    reply("no source here");
    return false;
  }
  std::string why, where;
  // where receives the path the text was read from, which can differ from the name in the debug
  // section.
  if (!sourceText(here.file, why, &where))
    reply(why);
  else
    reply("current source: " + std::string(debugFile(*S.m, here.file)) + ", read from " + shown(where));
  return false;
}

bool cmdWatches(std::string_view) {
  if (S.watches.empty()) reply("no watches");
  for (const Watch& w : S.watches) reply(watchText(w));
  return false;
}

bool cmdDisplays(std::string_view) {
  if (S.displays.empty()) reply("no displays");
  for (const Display& d : S.displays) reply(std::to_string(d.id) + ": " + variableText(d.var));
  return false;
}

// ---- The tables --------------------------------------------------------------------

struct Command {
  const char* name;
  const char* aliases;  // short forms, each a word; a name's prefix works too when only it has it
  const char* usage;    // what follows the name
  const char* help;     // one line
  // Returns true when the program is to run on, as step and continue do, and false when the
  // session should take another command. run and start may instead leave by throwing Restart.
  bool (*run)(std::string_view arg);
  const char* more = nullptr;  // further lines for `help NAME`
};

bool cmdHelp(std::string_view arg);
bool cmdInfo(std::string_view arg);
// There is no return statement, so this relies on quitSession not coming back.
bool cmdQuit(std::string_view) {
  quitSession();
}

// help prints this for each command whose usage contains LOC, and likewise the next text for COND,
// so a new command gets them by its usage alone.
const char kLocHelp[] =
    "LOC is a line N of the current source file, FILE:N (a file's name or its last\n"
    "parts), a label (in every routine that has it), a routine (its first\n"
    "instruction; main, a name, rN), #N (instruction N of the current routine)\n"
    "or R#N. A line without an instruction stands for the next line that has one.\n";
const char kCondHelp[] =
    "COND compares a variable with a literal or another variable: i == 3,\n"
    "n > 1 && acc != 0, (x < 0.5 || s == \"ab\"), t == {1, 2}; a variable alone\n"
    "holds when it is true as cjmp takes it. Numbers compare as the program's\n"
    "comparisons do, sequences as cmp orders them.\n";

// The rows' order is the order in which help lists them. An empty usage has an effect too:
// runCommand then refuses anything typed after the name. The lambdas capture nothing, which lets
// them convert to plain function pointers while fixing the extra arguments of cmdBreak and
// setEnabled.
const Command kCommands[] = {
    {"break", "b br", "LOC [if COND]", "stop before LOC (or here); with if, only when COND holds",
     [](std::string_view a) { return cmdBreak(a, false); }, nullptr},
    {"tbreak", "tb", "LOC [if COND]", "the same, once: deleted when it stops the program",
     [](std::string_view a) { return cmdBreak(a, true); }, nullptr},
    {"condition", "", "N [COND]", "breakpoint N stops only when COND holds (none: always)", cmdCondition,
     nullptr},
    {"delete", "d", "[N...]", "remove breakpoints and watches N..., or all of them", cmdDelete,
     "delete display N... removes displays.\n"},
    {"disable", "", "[N...]", "breakpoints and watches N... (or all) stop nothing for now",
     [](std::string_view a) { return setEnabled("disable", a, false); }, nullptr},
    {"enable", "", "[N...]", "breakpoints and watches N... (or all) stop the program again",
     [](std::string_view a) { return setEnabled("enable", a, true); }, nullptr},
    {"watch", "w", "VAR", "stop when VAR has changed, before the next instruction", cmdWatch, nullptr},
    {"unwatch", "", "[N...]", "remove watches N..., or every watch", cmdUnwatch, nullptr},
    {"display", "disp", "[VAR]", "show VAR at every stop; alone, show the displays now", cmdDisplay, nullptr},
    {"undisplay", "undisp", "[N...]", "remove displays N..., or every display", cmdUndisplay, nullptr},
    {"step", "s", "[N]", "run one instruction (N instructions), into calls", cmdStep, nullptr},
    {"next", "n", "[N]", "run one instruction (N), a call with all it calls as one", cmdNext, nullptr},
    {"until", "u", "[LOC]", "run on past this instruction (out of a loop), or to LOC", cmdUntil,
     "It stops too when the current routine returns, and at breakpoints and watches\n"
     "on the way; LOC counts in this routine and in those that called it.\n"},
    {"advance", "", "LOC", "run to LOC in any routine, or until this routine returns", cmdAdvance, nullptr},
    {"finish", "fin", "", "run until the current routine has returned", cmdFinish, nullptr},
    {"continue", "c", "", "run until a breakpoint, a watch, a fault or the end", cmdContinue, nullptr},
    {"run", "r", "", "start the program again (breakpoints kept) and run it", cmdRun,
     "Before the first instruction has run, run is continue.\n"},
    {"start", "", "", "start the program again, stopping before instruction 1", cmdStart, nullptr},
    {"print", "p", "VAR", "the variable's value", cmdPrint, nullptr},
    {"set", "", "var VAR = LITERAL", "give VAR a value: a literal as the assembler writes it", cmdSet,
     "LITERAL: 5, -2, 0x1F, 2.5, inf, atom:0x7FC00001, 'a', \"text\", {1, {2.5}, \"ab\"}.\n"},
    {"vars", "", "", "every variable", cmdVars, nullptr},
    {"stack", "", "", "the value stack, top first", cmdStack, nullptr},
    {"backtrace", "bt where", "", "the current place (#0), then each caller at its call", cmdBacktrace,
     nullptr},
    {"frame", "f", "", "the current place and its instruction", cmdFrame, nullptr},
    {"list", "l", "[LOC]", "source lines around here or LOC; again: the next ones", cmdList, nullptr},
    {"directory", "dir", "[DIR]", "look for source files in DIR (first); alone, say where", cmdDirectory,
     nullptr},
    {"info", "i", "WHAT", "breakpoints, display, registers, source... (help info)", cmdInfo, nullptr},
    {"breakpoints", "", "", "the breakpoints and watches (info breakpoints)",
     [](std::string_view) { return cmdBreakpoints(); }, nullptr},
    {"help", "h", "[COMMAND]", "the commands, or one of them in full", cmdHelp, nullptr},
    {"quit", "q", "", "end the session", cmdQuit, nullptr},
};

// A table of its own, so short forms can differ from the commands': s is stack here and step
// there. Every handler listed returns false, so info does not set the program running.
const Command kInfo[] = {
    {"breakpoints", "b break", "", "the breakpoints and watches",
     [](std::string_view) { return cmdBreakpoints(); }, nullptr},
    {"watchpoints", "", "", "the watches", cmdWatches, nullptr},
    {"display", "", "", "the displays", cmdDisplays, nullptr},
    {"registers", "r", "", "rp, ip, rv and the random state IX", cmdRegisters, nullptr},
    {"source", "", "", "the current source file and where it was read from", cmdSource, nullptr},
    {"frame", "f", "", "the current place and its instruction", cmdFrame, nullptr},
    {"stack", "s", "", "the calls (backtrace)", cmdBacktrace, nullptr},
    {"variables", "locals", "", "every variable (vars)", cmdVars, nullptr},
    {"directories", "", "", "where source files are looked for", cmdDirectory, nullptr},
};

bool hasAlias(const Command& c, std::string_view word) {
  // Compares whole words, so for "b br" the word "r" does not match.
  for (std::string_view w : words(c.aliases))
    if (w == word) return true;
  return false;
}

// The command a word names: its name, a short form, or the start of one
// name only. Null (said) when none or several.
template <size_t N>
const Command* lookup(const Command (&table)[N], std::string_view word, const char* what,
                      bool quiet = false) {
  // Exact names and short forms are tried over the whole table before prefixes. That is why "s" is
  // step although set, start and stack begin with it too.
  for (const Command& c : table)
    if (word == c.name || hasAlias(c, word)) return &c;
  std::vector<const Command*> found;
  // "cont" begins only continue and finds it, while "con" also begins condition and is reported as
  // ambiguous with both names. A new row can therefore make a prefix ambiguous that worked before.
  for (const Command& c : table)
    if (std::string_view(c.name).substr(0, word.size()) == word) found.push_back(&c);
  if (found.size() == 1) return found[0];
  if (quiet) return nullptr;
  if (found.empty()) {
    reply(std::string("unknown ") + what + " " + shown(word) +
          (std::strcmp(what, "command") == 0 ? " (help lists them)" : " (help info lists them)"));
    return nullptr;
  }
  std::string s = std::string("ambiguous ") + what + " " + shown(word) + ":";
  for (const Command* c : found) s += std::string(" ") + c->name;
  reply(s);
  return nullptr;
}

// "break LOC [if COND]   stop before ...", the help in a column.
std::string helpLine(const Command& c) {
  std::string left = std::string(c.name) + (*c.usage ? std::string(" ") + c.usage : "");
  // Fills the left part up to 22 characters: "print VAR" has 9 and gets 13 blanks. A longer one
  // gets a single blank, so the help text does not run into it.
  left.append(left.size() < 22 ? 22 - left.size() : 1, ' ');
  return left + c.help + "\n";
}

bool cmdHelp(std::string_view arg) {
  if (arg.empty()) {
    errPut(commandsHelp());
    return false;
  }
  auto [word, rest] = firstWord(arg);
  const Command* c = lookup(kCommands, word, "command");
  if (!c) return false;
  // Comparing the handler recognizes info under its short form and prefixes as well. With a
  // subject, as in "help info registers", only that subject's line is printed.
  if (c->run == cmdInfo && !rest.empty()) {
    c = lookup(kInfo, firstWord(rest).first, "info subject");
    if (!c) return false;
    errPut("info " + helpLine(*c));
    return false;
  }
  errPut(helpLine(*c));
  if (*c->aliases) errPut(std::string("short forms: ") + c->aliases + "\n");
  if (c->more) errPut(c->more);
  // Plain searches in the usage text: break has both LOC and COND and gets both explanations,
  // condition only the second.
  if (std::strstr(c->usage, "LOC")) errPut(kLocHelp);
  if (std::strstr(c->usage, "COND")) errPut(kCondHelp);
  if (std::strstr(c->usage, "VAR")) errPut("VAR is a variable: its name, vN or N.\n");
  if (c->run == cmdInfo)
    for (const Command& i : kInfo) errPut("  info " + helpLine(i));
  return false;
}

bool cmdInfo(std::string_view arg) {
  auto [word, rest] = firstWord(arg);
  if (word.empty()) {
    reply("info what? (help info lists the subjects)");
    return false;
  }
  const Command* c = lookup(kInfo, word, "info subject");
  return c ? c->run(rest) : false;
}

}  // namespace

// ---- Shared words ----------------------------------------------------------------

std::string placeText(int32_t routine, int32_t index) {
  // Instructions are stored from 0 and shown from 1, the same count that #N in a location takes.
  // The source place is added only when there is one.
  std::string s = routineLabel(*S.m, routine) + " #" + std::to_string(index + 1);
  std::string p = sourcePlaceText(*S.m, routine, index);
  if (!p.empty()) s += " (" + p + ")";
  return s;
}

std::string variableText(int32_t n) {
  std::string name = text::formatVariable(*S.m, S.m->vars + (n - 1));
  // A variable with a name also shows its number, since commands accept either.
  if (!variableName(*S.m, n).empty()) name += " (v" + std::to_string(n) + ")";
  return name;
}

std::string valueText(const TalObject& v) {
  return text::formatValue(v, kValueChars);
}

bool identical(const TalObject* a, const TalObject* b) {
  // Keeps the pairs still to compare in a vector instead of recursing, so deeply nested sequences
  // cannot exhaust the call stack.
  std::vector<std::pair<const TalObject*, const TalObject*>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // Stricter than the program's own comparison of numbers: an integer 1 and an atom 1.0 count as
    // different.
    if (x->type != y->type) return false;
    if (x->type == T_INTEGER && x->iVal != y->iVal) return false;
    // Compared byte by byte, so a NaN is identical to its own copy, which == would deny, and 0.0
    // differs from -0.0.
    if (x->type == T_ATOM && std::memcmp(&x->aVal, &y->aVal, sizeof x->aVal) != 0) return false;
    if (x->type == T_SEQUENCE) {
      // Must come before the loop, which uses x's size to index the children of both.
      if (x->size != y->size) return false;
      for (int32_t i = 0; i < x->size; ++i) todo.push_back({x->children + i, y->children + i});
    }
  }
  return true;
}

void showDisplays() {
  for (const Display& d : S.displays) reply(displayText(d));
}

void showStop(const std::string& why) {
  S.m->out.flush();  // what the program printed so far comes first
  reply((why.empty() ? "" : why + ": ") + placeText(S.curRoutine, S.curIndex) + ": " +
        instructionText(S.curRoutine, S.curIndex));
  // Makes a listing kept from before this stop out of date, so the next bare list starts around
  // the new place.
  ++S.stops;
  showDisplays();
}

std::string commandsHelp() {
  std::string s;
  // Taken from the table, so a new row appears in the help by itself.
  for (const Command& c : kCommands) s += helpLine(c);
  s += "\nLOC: a line (N or FILE:N), a label, a routine, #N or R#N. VAR: a name, vN or N.\n"
       "COND: comparisons (== != < <= > >=) of variables and literals, && and ||.\n"
       "help COMMAND says more.\n";
  return s;
}

bool repeatable(const std::string& line) {
  // Those that would do again what was done once, or start the program anew.
  static const char* const kOnce[] = {"run",    "start",     "break",   "tbreak",  "condition",
                                      "delete", "watch",     "unwatch", "display", "undisplay",
                                      "set",    "directory", "quit",    "enable",  "disable"};
  // Asked quietly, because this only answers a question; a word that fits no command or several is
  // not repeatable and is complained about when it is run.
  const Command* c = lookup(kCommands, firstWord(line).first, "command", true);
  if (!c) return false;
  // The list holds full names and is compared with the command found, so "b" is covered by break.
  // A new command whose second run would change something further belongs in it.
  for (const char* name : kOnce)
    if (std::strcmp(c->name, name) == 0) return false;
  return true;
}

bool runCommand(const std::string& line) {
  // Both are views into line, which has to stay unchanged until the handler returns.
  auto [word, arg] = firstWord(line);
  if (word.empty() || word[0] == '#') return false;  // a comment
  const Command* c = lookup(kCommands, word, "command");
  if (!c) return false;
  // usage is an empty string for commands without arguments, so "continue 5" is refused here and
  // those handlers can ignore their argument.
  if (!*c->usage && !arg.empty()) {
    reply(std::string(c->name) + " takes nothing after it, not " + shown(arg));
    return false;
  }
  return c->run(arg);
}

}  // namespace tal::debug
