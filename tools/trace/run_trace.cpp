// run-trace [options] file.bin: runs a program file exactly as `run` does,
// with an instruction trace, a profile and a step limit on request.
// docs/tracer.md describes the options and the formats.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/describe.h"
#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/ops.h"
#include "runtime/input.h"
#include "runtime/output.h"
#include "runtime/stop.h"
#include "tools/common/cmdline.h"
#include "tools/common/host.h"
#include "tools/common/runoptions.h"
#include "tools/trace/tracer.h"

namespace {

// At file scope because the option callbacks below capture nothing and get only the option's text.
// checkOptions may still change it after parsing.
tal::trace::Options opt;

// The `set` of an option that names something: not empty.
template <std::string tal::trace::Options::*field>
std::string setName(const char* v) {
  // An empty value has to be refused: main and checkOptions take an empty string to mean that the
  // option was not given.
  if (!*v) return "needs a name or a number, not ''";
  opt.*field = v;
  return std::string();
}

const tal::CommandLine kCommandLine = {
    "run-trace",
    "file.bin",
    "Runs a program file exactly as `run` does: the same standard output, the\n"
    "same messages, the same exit status; it always interprets. Everything the\n"
    "tracer adds goes to standard error. Options may follow the file name.\n",
    tal::tools::runOptions(
        {
            {nullptr, "--trace", nullptr, "a line before each instruction: place, text, variables, stack",
             [](const char*) {
               opt.trace = true;
               return std::string();
             }},
            {nullptr, "--trace-from", "LABEL|LINE",
             "trace from the first instruction at that label or line on",
             setName<&tal::trace::Options::traceFrom>},
            {nullptr, "--trace-routine", "NAME", "trace only that routine's instructions (name or number)",
             setName<&tal::trace::Options::traceRoutine>},
            {nullptr, "--profile", nullptr, "at the end, the instructions per opcode, line and routine",
             [](const char*) {
               opt.profile = true;
               return std::string();
             }},
            {nullptr, "--folded", "FILE", "write the call stacks in the folded format of flame graphs",
             setName<&tal::trace::Options::folded>},
            {nullptr, "--max-steps", "N", "end with a diagnostic and an abort before instruction N+1",
             [](const char* v) {
               if (!tal::parseCount(v, opt.maxSteps))
                 return "needs a whole number from 0 to 18446744073709551615, not '" + std::string(v) + "'";
               // A flag of its own, since 0 is a valid limit: --max-steps 0 ends before the first
               // instruction, while no option at all means no limit.
               opt.limited = true;
               return std::string();
             }},
        },
        true),
    1,
    1,
    false,
    "no program file",
    "Details: docs/tracer.md\n",
};

}  // namespace

int main(int argc, char** argv) {
  tal::keepStandardDescriptors();
  std::set_new_handler(tal::host::outOfMemoryEnd);
  std::vector<const char*> args;
  // A negative status means go on. 0 also ends the tool, so the test cannot be for nonzero.
  if (int status = tal::parseCommandLine(kCommandLine, argc, argv, args); status >= 0) return status;
  const char* file = args[0];
  // Has to come before checkOptions, which opens the folded file with O_TRUNC and would empty the
  // program before it ran.
  if (!opt.folded.empty() && tal::namesInput(file, opt.folded.c_str())) {
    std::fprintf(stderr, "run-trace: --folded %s names the input file; nothing written\n",
                 opt.folded.c_str());
    return 1;
  }

  tal::host::setToolName("run-trace");
  tal::Machine& machine = *new tal::Machine;  // lives until the process ends
  tal::tools::applyRunOptions(machine);
  tal::host::attach(machine);
  // traceFrom and traceRoutine are tested on their own because checkOptions, which turns trace on
  // for them, has not run yet.
  bool plain = !opt.trace && !opt.profile && !opt.limited && opt.traceFrom.empty() &&
               opt.traceRoutine.empty() && opt.folded.empty();
  if (plain) {  // run itself
    if (int status = tal::host::startMachine(machine, file, tal::tools::quiet)) tal::host::exitWith(status);
    tal::host::programStarts(machine);
    // This branch has to end the process here; falling out of it would start the machine a second
    // time.
    tal::host::endProcess(machine, tal::interpret(machine));
  }
  // What the options say of the program is checked before any progress line.
  int failed = 0;
  // The callback can answer only true or false, so failed carries the exit status of a refused
  // option out of it.
  int status = tal::host::startMachine(machine, file, tal::tools::quiet, [&] {
    std::string bad = tal::trace::checkOptions(machine, opt);
    if (bad.empty()) return true;
    // rfind from position 0 matches only at the start. "Can't create out.txt: ..." therefore gives
    // 1, while "--trace-from 12: no instruction on that line" goes to usageError.
    failed = bad.rfind("Can't ", 0) == 0 ? 1 : tal::usageError(kCommandLine, bad);
    if (failed == 1) std::fprintf(stderr, "run-trace: %s\n", bad.c_str());
    return false;
  });
  // failed is still 0 when the start itself went wrong, and then startMachine's own status is
  // used.
  if (status) tal::host::exitWith(failed ? failed : status);
  // Relies on checkOptions having run on this same opt: it has set the routine filter, the
  // starting marks and the folded file's descriptor in the tracer.
  tal::trace::runTraced(machine, opt);
}
