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
#include "runtime/stop.h"
#include "tools/common/cmdline.h"
#include "tools/common/perfmap.h"
#include "tools/common/runoptions.h"

namespace {

bool interpret = false;
bool compileStats = false;
bool perfMap = false;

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
  std::set_new_handler([] { tal::outOfMemory(); });
  // Every end goes through stopExit, which reports a failed write to
  // standard output.
  if (argc < 2) {
    tal::outFormat("Usage: run file.bin\n");
    tal::stopExit(2);
  }
  std::vector<const char*> args;
  if (int status = tal::parseCommandLine(kCommandLine, argc, argv, args); status >= 0) tal::stopExit(status);
  if (perfMap && interpret)
    tal::stopExit(tal::usageError(kCommandLine, "--perf-map maps native code; not with --interpret"));
  if (perfMap && !TAL_NATIVE)
    tal::stopExit(tal::usageError(kCommandLine, "--perf-map: native tier not built"));
  // The machine lives until the process ends, which comes from inside it:
  // nothing frees it.
  tal::Machine& machine = *new tal::Machine;
  machine.maxCallDepth = tal::tools::maxCallDepth;
  tal::flushOnSignals();
  tal::reportPlaces(machine);
  if (int status = tal::startMachine(machine, args[0], tal::tools::quiet)) tal::stopExit(status);
  tal::native::Stats stats;
  tal::native::Options options;
  options.pieces = perfMap;
  tal::native::Code& code = *new tal::native::Code;
  bool native = !interpret && code.compile(machine, options, &stats);
  if (compileStats && !interpret) {
    tal::outFlush();  // the progress lines first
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
        native ? tal::tools::writePerfMap(stats.pieces) : "the program could not be compiled here";
    if (!why.empty()) {
      tal::outFlush();
      std::fprintf(stderr, "run: Can't write %s: %s\n", tal::tools::perfMapPath().c_str(), why.c_str());
    }
  }
  tal::reportEndPlaces(machine);
  if (native) code.run(machine);
  tal::runCode(machine);
}
