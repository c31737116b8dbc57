// assemble [options] in.tasm: program text to program file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/cmdline.h"
#include "tools/text/assembler.h"
#include "tools/text/files.h"

namespace {

// The option setters write these while the command line is parsed; main and useColour read them
// afterwards.
std::string output;  // empty: derived from the input
bool noWarnings = false;
bool warningsAreErrors = false;
bool strip = false;
enum class Colour { AUTO, ALWAYS, NEVER } colour = Colour::AUTO;

// Matches the whole word, case included. The parser puts the option's name before a returned
// reason, so "--color=red" gives "--color needs auto, always or never, not 'red'".
std::string setColour(const char* arg) {
  if (std::strcmp(arg, "auto") == 0)
    colour = Colour::AUTO;
  else if (std::strcmp(arg, "always") == 0)
    colour = Colour::ALWAYS;
  else if (std::strcmp(arg, "never") == 0)
    colour = Colour::NEVER;
  else
    return std::string("needs auto, always or never, not '") + arg + "'";
  return std::string();
}

// auto: colours when standard error is a terminal that is not "dumb" and
// NO_COLOR is unset or empty.
bool useColour() {
  if (colour != Colour::AUTO) return colour == Colour::ALWAYS;
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // Descriptor 2 is tested, not 1, because the diagnostics go to standard error while the program
  // file itself may go to standard output.
  return ::isatty(2) == 1 && !(noColour && *noColour) && !(term && std::strcmp(term, "dumb") == 0);
}

const tal::CliOption kOptions[] = {
    {"-o", nullptr, "FILE", "the program file (\"-\": standard output)",
     [](const char* arg) {
       output = arg;
       return std::string();
     }},
    {"-w", nullptr, nullptr, "print no warnings", tal::setFlag<&noWarnings>},
    {"-Werror", nullptr, nullptr, "treat warnings as errors", tal::setFlag<&warningsAreErrors>},
    {"-s", nullptr, nullptr, "strip: write no debug section (source lines and names)", tal::setFlag<&strip>},
    {nullptr, "--color", "WHEN", "colour the messages: auto (on a terminal, unless NO_COLOR), always, never",
     setColour},
};

// One input is required and no more are allowed. Since optionsFirst is false, options may also
// follow it: "in.tasm -s" works like "-s in.tasm".
const tal::CommandLine kCommandLine = {
    "assemble",
    "in.tasm",
    "Assembles a program text (\"-\": standard input) into a program file for\n"
    "`run`. Without -o the output is the input with its extension replaced by\n"
    ".bin (standard output for standard input). Errors and warnings are printed\n"
    "as file:line:column: message; on any error nothing is written and the exit\n"
    "status is 1. The output never replaces the input.\n",
    {std::begin(kOptions), std::end(kOptions)},
    1,
    1,
    false,
    "no input file",
    nullptr,
};

// The input path with its extension replaced by .bin.
std::string defaultOutput(const std::string& in) {
  if (in == "-") return "-";
  size_t slash = in.find_last_of('/');
  size_t dot = in.find_last_of('.');
  // The last dot starts an extension only inside the file name and not as its first character:
  // "a.b/prog" gives "a.b/prog.bin" and "dir/.tasm" gives "dir/.tasm.bin". Without a slash, npos +
  // 1 wraps to 0, so the same test covers a plain ".tasm".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return in + ".bin";
  return in.substr(0, dot) + ".bin";
}

}  // namespace

int main(int argc, char** argv) {
  tal::text::startTool("assemble");
  std::vector<const char*> args;
  if (int status = tal::parseCommandLine(kCommandLine, argc, argv, args); status >= 0) return status;
  std::string in = args[0];
  bool given = !output.empty();
  std::string out = given ? output : defaultOutput(in);
  // Checked before the input is read or the output written. The plain comparison leaves out "-",
  // which stands for two different streams as input and as output.
  if (tal::namesInput(in.c_str(), out.c_str()) || (in != "-" && out == in)) {
    if (given)
      std::fprintf(stderr, "assemble: -o %s names the input file; nothing written\n", out.c_str());
    else
      std::fprintf(stderr, "assemble: the output %s would replace the input; name another with -o\n",
                   out.c_str());
    return 1;
  }

  tal::InputBytes bytes(tal::text::toolHeap());
  if (!tal::text::readInput("assemble", in, bytes, tal::text::kMaxSourceBytes)) return 1;
  // The view points into bytes, which must stay alive and unchanged while text is in use.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  tal::text::AssembleResult res = tal::text::assemble(text, in == "-" ? "<stdin>" : in, in == "-" ? "" : in);
  bool colours = useColour();
  for (tal::text::Diagnostic& d : res.diagnostics) {
    bool warning = d.severity == tal::text::Diagnostic::WARNING;
    // Skipped ahead of the -Werror step, so with both options a warning is neither printed nor
    // counted as an error.
    if (warning && noWarnings) continue;
    if (warning && warningsAreErrors) {
      d.severity = tal::text::Diagnostic::ERROR;
      d.message += " [-Werror]";
      res.ok = false;
    }
    std::fputs(d.render(colours).c_str(), stderr);
  }
  if (!res.ok) return 1;
  // The debug section simply follows the program's bytes, so stripping means not appending it.
  if (!strip) res.bytes.insert(res.bytes.end(), res.debug.begin(), res.debug.end());
  return tal::text::endTool(
      tal::text::writeOutput("assemble", out, res.bytes.data(), res.bytes.size(), true) ? 0 : 1);
}
