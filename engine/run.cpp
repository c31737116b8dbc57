// run [options] file.bin: loads one program file and runs it, compiled to
// native code where the host allows (engine/native/), else interpreted.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/describe.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/native/native.h"
#include "machine/calstack.h"
#include "runtime/input.h"
#include "runtime/memory.h"
#include "runtime/output.h"
#include "tools/common/cmdline.h"
#include "tools/common/host.h"
#include "tools/common/perfmap.h"
#include "tools/common/runoptions.h"

namespace {

bool interpret = false;
bool compileStats = false;
bool perfMap = false;
uint64_t maxSteps = tal::kNoBudget;

// run's options, one line each: those of every tool that runs a program,
// then the native tier's. Options come before the file name; words after it
// are ignored.
const tal::CommandLine kCommandLine = {
    "run",
    "file.bin",
    "Loads a program file (\"-\": standard input) and runs it. The program's output\n"
    "and the machine's diagnostics go to standard output; where the program\n"
    "stopped goes to standard error. Words after the file name are ignored.\n",
    tal::tools::runOptions(
        {
            {nullptr, "--interpret", nullptr, "run the program with the interpreter, not as native code",
             tal::setFlag<&interpret>},
            {nullptr, "--compile-stats", nullptr, "say on standard error what compiling to native code took",
             tal::setFlag<&compileStats>},
            {nullptr, "--perf-map", nullptr, "write /tmp/perf-PID.map, the native code's names for perf",
             tal::setFlag<&perfMap>},
            {nullptr, "--max-steps", "N", "end with a diagnostic and an abort before instruction N+1",
             [](const char* v) {
               if (!tal::parseCount(v, maxSteps))
                 return "needs a whole number from 0 to 18446744073709551615, not '" + std::string(v) + "'";
               return std::string();
             }},
        },
        false),
    1,
    SIZE_MAX,
    true,
    "no program file",
    "Exit status: 0 after end or err, 1 when the file can't be loaded or standard\n"
    "output can't be written, 2 for a usage error; a program that faults ends\n"
    "with SIGABRT (no core file), one that runs out of memory with 255.\n",
};

}  // namespace

int main(int argc, char** argv) {
  tal::keepStandardDescriptors();
  std::set_new_handler(tal::host::outOfMemoryEnd);
  // The machine lives until the process ends: nothing frees it. Everything
  // `run` prints on standard output goes through it, and every end through
  // host::exitWith or host::endProcess, which report a failed write to
  // standard output.
  tal::Machine& machine = *new tal::Machine;
  tal::host::attach(machine);
  if (argc < 2) {
    machine.out.format("Usage: run file.bin\n");
    tal::host::exitWith(2);
  }
  std::vector<const char*> args;
  if (int status = tal::parseCommandLine(kCommandLine, argc, argv, args); status >= 0)
    tal::host::exitWith(status);
  if (perfMap && interpret)
    tal::host::exitWith(tal::usageError(kCommandLine, "--perf-map maps native code; not with --interpret"));
  if (perfMap && !TAL_NATIVE)
    tal::host::exitWith(tal::usageError(kCommandLine, "--perf-map: native tier not built"));
  tal::tools::applyRunOptions(machine);
  machine.budget = maxSteps;
  if (int status = tal::host::startMachine(machine, args[0], tal::tools::quiet)) tal::host::exitWith(status);
  tal::native::Stats stats;
  tal::native::Options options;
  options.pieces = perfMap;
  tal::native::Code& code = *new tal::native::Code;
  // The compiler's own memory is not the program's: when the host has none
  // left for it, the interpreter runs the program instead.
  std::set_new_handler(nullptr);
  bool native = !interpret && code.compile(machine, options, &stats);
  std::set_new_handler(tal::host::outOfMemoryEnd);
  if (compileStats && !interpret) {
    machine.out.flush();  // the progress lines first
    if (native)
      std::fprintf(stderr, "run: compiled %lld instructions in %d routines in %.3f ms\n",
                   static_cast<long long>(stats.instructions), stats.routines, stats.milliseconds);
    else if (!TAL_NATIVE)
      std::fputs("run: native tier not built; the program is interpreted\n", stderr);
    else
      std::fputs("run: the program could not be compiled here; it is interpreted\n", stderr);
  }
  if (perfMap) {
    std::string why =
        native ? tal::tools::writePerfMap(machine, stats.pieces) : "the program could not be compiled here";
    if (!why.empty()) {
      machine.out.flush();
      std::fprintf(stderr, "run: Can't write %s: %s\n", tal::tools::perfMapPath().c_str(), why.c_str());
    }
  }
  tal::host::programStarts(machine);
  tal::host::endProcess(machine, native ? code.run(machine) : tal::interpret(machine));
}
