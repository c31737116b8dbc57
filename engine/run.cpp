// run [options] file.bin: loads one program file and interprets it.
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "engine/describe.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "runtime/cmdline.h"
#include "runtime/output.h"
#include "runtime/stop.h"

namespace {

bool quiet = false;

// run's options, one line each. Options come before the file name; words
// after it are ignored.
const tal::CliOption kOptions[] = {
    {"-q", "--quiet", nullptr, "leave out the three progress lines",
     [](const char*) {
       quiet = true;
       return std::string();
     }},
};

const tal::CommandLine kCommandLine = {
    "run",
    "file.bin",
    "Loads a program file (\"-\": standard input) and runs it. The program's output\n"
    "and the machine's diagnostics go to standard output; where the program\n"
    "stopped goes to standard error. Words after the file name are ignored.\n",
    kOptions,
    sizeof kOptions / sizeof kOptions[0],
    1,
    SIZE_MAX,
    true,
    "no program file",
    "Exit status: 0 after end or err, 1 when the file cannot be loaded, 2 for a\n"
    "usage error; a program that faults ends with SIGABRT (no core file).\n",
};

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler([] { tal::outOfMemory(); });
  if (argc < 2) {
    tal::outFormat("Usage: run file.bin\n");
    tal::outFlush();
    return 2;
  }
  std::vector<const char*> args;
  if (int status = tal::parseCommandLine(kCommandLine, argc, argv, args); status >= 0) return status;
  tal::flushOnSignals();
  tal::reportPlaces();
  if (int status = tal::startMachine(args[0], quiet)) return status;
  tal::runCode();
}
