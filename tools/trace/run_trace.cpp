// run-trace [options] file.bin: runs a program file exactly as `run` does,
// with an instruction trace, a profile and a step limit on request.
// docs/tracer.md describes the options and the formats.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "engine/describe.h"
#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "runtime/cmdline.h"
#include "runtime/output.h"
#include "runtime/stop.h"
#include "tools/trace/tracer.h"

namespace {

const char kUsage[] = "usage: run-trace [--trace] [--profile] [--max-steps N] file.bin\n";

const char kHelp[] =
    "Runs a program file exactly as `run` does: the same standard output, the\n"
    "same messages, the same exit status. Everything the tracer adds goes to\n"
    "standard error.\n"
    "\n"
    "  --trace          before each instruction, a line with its place, its text,\n"
    "                   the values of its variables and the value-stack depth\n"
    "  --profile        when the program ends, however it ends, the instructions\n"
    "                   executed per opcode and per routine, the calls per routine\n"
    "                   and the ten hottest instructions\n"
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

}  // namespace

int main(int argc, char** argv) {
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
      std::printf("run-trace (tal) %s\n", tal::toolsVersion());
      return 0;
    } else if (a == "--trace") {
      opt.trace = true;
    } else if (a == "--profile") {
      opt.profile = true;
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

  tal::setToolName("run-trace");
  tal::flushOnSignals();
  tal::reportPlaces();
  if (int status = tal::startMachine(file)) return status;
  if (!opt.trace && !opt.profile && !opt.limited) tal::runCode();  // run itself
  tal::trace::runTraced(opt);
}
