// run-trace [options] file.bin: runs a program file exactly as `run` does,
// with an instruction trace, a profile and a step limit on request.
// docs/tracer.md describes the options and the formats.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "engine/describe.h"
#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "runtime/cmdline.h"
#include "runtime/input.h"
#include "runtime/output.h"
#include "runtime/stop.h"
#include "tools/trace/tracer.h"

namespace {

const char kUsage[] =
    "usage: run-trace [--trace] [--trace-from LABEL|LINE] [--trace-routine NAME] [--profile] [--folded "
    "FILE]\n"
    "                 [--max-steps N] file.bin\n";

const char kHelp[] =
    "Runs a program file exactly as `run` does: the same standard output, the\n"
    "same messages, the same exit status. Everything the tracer adds goes to\n"
    "standard error.\n"
    "\n"
    "  --trace          before each instruction, a line with its place, its text,\n"
    "                   the values of its variables, whether a conditional jump\n"
    "                   is taken, the call depth and the value stack\n"
    "  --trace-from LABEL|LINE\n"
    "                   trace from the first instruction at that label or source\n"
    "                   line on (needs the file's debug section)\n"
    "  --trace-routine NAME\n"
    "                   trace only the instructions of that routine (name or number)\n"
    "  --profile        when the program ends, however it ends, the instructions\n"
    "                   executed per opcode, per source line and per routine (with\n"
    "                   time, inclusive and exclusive), and the ten hottest\n"
    "  --folded FILE    write the call stacks with their instruction counts to\n"
    "                   FILE in the folded format that flame-graph tools read\n"
    "  --max-steps N    end with a diagnostic and an abort before instruction N+1\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "Details: docs/tracer.md\n";

int usageError(const std::string& what) {
  std::fprintf(stderr, "run-trace: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// A whole decimal number from 0 to 2^64-1, nothing else.
bool parseCount(const char* s, uint64_t& out) {
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

// The option word when a is "--word" or "--word=value" for one of words.
const char* valueOption(const std::string& a, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    size_t n = std::strlen(w);
    if (a.compare(0, n, w) == 0 && (a.size() == n || a[n] == '=')) return w;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  tal::keepStandardDescriptors();
  std::set_new_handler([] { tal::outOfMemory(); });
  tal::trace::Options opt;
  const char* file = nullptr;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (optionsDone || a.empty() || a[0] != '-' || a == "-") {
      if (file) return usageError("more than one program file: " + std::string(file) + ", " + a);
      file = argv[i];
    } else if (a == "--") {
      optionsDone = true;
    } else if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", kUsage, kHelp);
      return 0;
    } else if (a == "--version") {
      tal::printVersion("run-trace");
      return 0;
    } else if (a == "--trace") {
      opt.trace = true;
    } else if (a == "--profile") {
      opt.profile = true;
    } else if (const char* word = valueOption(a, {"--trace-from", "--trace-routine", "--folded"})) {
      std::string value;
      if (a.size() > std::strlen(word))
        value = a.substr(std::strlen(word) + 1);
      else if (i + 1 < argc)
        value = argv[++i];
      if (value.empty()) return usageError(std::string(word) + " needs a value");
      (a.rfind("--trace-from", 0) == 0 ? opt.traceFrom
       : a.rfind("--folded", 0) == 0   ? opt.folded
                                       : opt.traceRoutine) = value;
    } else if (a == "--max-steps" || a.rfind("--max-steps=", 0) == 0) {
      const char* n = nullptr;
      if (a.size() > 11)
        n = argv[i] + 12;
      else if (i + 1 < argc)
        n = argv[++i];
      else
        return usageError("--max-steps needs a number");
      if (!parseCount(n, opt.maxSteps))
        return usageError("--max-steps needs a whole number from 0 to 18446744073709551615, not '" +
                          std::string(n) + "'");
      opt.limited = true;
    } else {
      return usageError("unknown option " + a);
    }
  }
  if (!file) return usageError("no program file");
  if (!opt.folded.empty() && tal::namesInput(file, opt.folded.c_str())) {
    std::fprintf(stderr, "run-trace: --folded %s names the input file; nothing written\n",
                 opt.folded.c_str());
    return 1;
  }

  tal::setToolName("run-trace");
  tal::flushOnSignals();
  tal::Machine& machine = *new tal::Machine;  // lives until the process ends
  tal::reportPlaces(machine);
  if (int status = tal::startMachine(machine, file)) return status;
  tal::reportEndPlaces(machine);  // the out-of-memory place and the stopping signal's line, as under run
  bool plain = !opt.trace && !opt.profile && !opt.limited && opt.traceFrom.empty() &&
               opt.traceRoutine.empty() && opt.folded.empty();
  if (plain) tal::runCode(machine);  // run itself
  std::string bad = tal::trace::checkOptions(machine, opt);
  if (!bad.empty()) {
    tal::outFlush();
    std::fprintf(stderr, "run-trace: %s\n", bad.c_str());
    return 2;
  }
  tal::trace::runTraced(machine, opt);
}
