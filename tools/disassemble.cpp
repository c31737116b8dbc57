// disassemble [options] file.bin: program file to program text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/val.h"
#include "runtime/input.h"
#include "tools/common/cmdline.h"
#include "tools/text/disassembler.h"
#include "tools/text/files.h"

namespace {

// The option callbacks get only their argument, so they leave their results in these two
// variables, which main reads once parseCommandLine has returned.
std::string output = "-";
tal::text::DisassembleOptions options;

const tal::CliOption kOptions[] = {
    {"-o", nullptr, "FILE", "the text file (default and \"-\": standard output)",
     [](const char* arg) {
       output = arg;
       return std::string();
     }},
    {nullptr, "--offsets", nullptr, "show each instruction's byte offset and bytes",
     [](const char*) {
       options.offsets = true;
       return std::string();
     }},
};

const tal::CommandLine kCommandLine = {
    "disassemble",
    "file.bin",
    "Prints a program file (\"-\": standard input) as text that `assemble` reads\n"
    "back. A malformed file is reported as `run` reports it, with exit status 1.\n"
    "The output never replaces the input.\n",
    {std::begin(kOptions), std::end(kOptions)},
    1,
    1,
    false,
    "no input file",
    nullptr,
};

}  // namespace

int main(int argc, char** argv) {
  tal::text::startTool("disassemble");
  std::vector<const char*> args;
  // Zero also ends the tool here; only a negative status lets it go on.
  if (int status = tal::parseCommandLine(kCommandLine, argc, argv, args); status >= 0) return status;
  std::string in = args[0];
  // Checked before anything is opened, so a clash leaves the file as it was. The comparison of
  // names exempts "-": with `disassemble -` both names are "-", which means standard input to
  // standard output, not one file.
  if (tal::namesInput(in.c_str(), output.c_str()) || (in != "-" && output == in)) {
    std::fprintf(stderr, "disassemble: -o %s names the input file; nothing written\n", output.c_str());
    return 1;
  }
  std::string reason;
  FILE* f = tal::openInput(in.c_str(), reason);
  if (!f) {
    std::fprintf(stderr, "disassemble: Can't open %s: %s\n", in.c_str(), reason.c_str());
    return 1;
  }
  std::string text, why;
  try {
    // The whole text is built in memory before any output is written, so a load or read error
    // returns 1 without reaching writeOutput.
    text = tal::text::disassembleFile(f, options, &why);
  } catch (const tal::LoadError& e) {
    std::fprintf(stderr, "disassemble: %s: %s\n", in.c_str(), e.summary().c_str());
    return 1;
  } catch (const tal::ReadError& e) {
    std::fprintf(stderr, "disassemble: Can't read %s: %s\n", in.c_str(), std::strerror(e.error));
    return 1;
  }
  tal::closeInput(f);
  // A reason here is only a warning: the text is still written and the exit status doesn't change
  // for it.
  if (!why.empty())
    std::fprintf(stderr, "disassemble: %s: warning: debug section ignored: %s\n", in.c_str(), why.c_str());
  // A true result from writeOutput becomes status 0, a false one 1; endTool takes that and gives
  // the final status.
  return tal::text::endTool(
      tal::text::writeOutput("disassemble", output, text.data(), text.size(), false) ? 0 : 1);
}
