#pragma once
// One command-line parser for every tool, driven by a table of options.
//
//   tool [options] arguments...
//
// Options are "-x" or "--name"; an option's argument follows as the next word
// or, for a long name, after "=" ("--max-steps=10"). "--" ends the options,
// and "-" alone is an argument (standard input or output). Every tool knows
// --help (usage and options on standard output, status 0), --version and
// --list-options (the table, for the shell completions). An
// unknown option, a missing or bad option argument, a missing or a stray
// argument gets one line with the reason and the usage line on standard
// error, status 2.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tal {

struct CliOption {
  const char* shortName;  // "-q", or null
  const char* longName;   // "--quiet", or null
  const char* argName;    // null for a flag; else the argument's name ("N")
  const char* help;       // one line for --help; null: not listed (a refusal)
  // Takes the option (arg is null for a flag). Returns "" when accepted,
  // else the reason it is not ("needs a whole number, not 'x'").
  std::string (*set)(const char* arg);
};

// The `set` of a flag option that turns a bool on:
//   {"-q", "--quiet", nullptr, "leave out the progress lines", setFlag<&quiet>}
template <bool* flag>
std::string setFlag(const char*) {
  *flag = true;
  return std::string();
}

// A whole decimal number from 0 to 2^64-1, nothing else (an option's
// count, "--max-steps 1000").
bool parseCount(const char* s, uint64_t& out);

struct CommandLine {
  const char* tool;       // "run"
  const char* arguments;  // after "usage: TOOL [options] ": "file.bin"
  const char* about;      // what the tool does, for --help
  std::vector<CliOption> options;
  size_t minArgs;       // arguments needed
  size_t maxArgs;       // arguments allowed (SIZE_MAX: any number)
  bool optionsFirst;    // after the first argument every word is an argument
  const char* missing;  // the reason when arguments are missing ("no program file")
  const char* epilog;   // more text after the options in --help, or null
};

// Returns -1 to go on, with the arguments in `args`; else the exit status
// to end with (0 after --help or --version, 2 after a usage error).
int parseCommandLine(const CommandLine& cmd, int argc, char** argv, std::vector<const char*>& args);

// A usage error found after parsing: "TOOL: WHY" and the usage line on
// standard error. Returns 2, the status to end with.
int usageError(const CommandLine& cmd, const std::string& why);

// What --help prints on standard output: the usage line, `about`, the
// options and the epilog.
void printHelp(const CommandLine& cmd);

// What --list-options prints, for the shell completions made from it: the
// arguments ("arguments\tfile.bin"), then a line for each option --help
// lists, "option\tNAMES\tARGUMENT\tHELP" (NAMES "-q --quiet", ARGUMENT
// empty for a flag), --help and --version among them. Not in --help.
void listOptions(const CommandLine& cmd);

// After --help, --version or another text on stdio: 0 when standard output
// took it, else 1 with "TOOL: Can't write standard output: REASON" on
// standard error.
int finishStandardOutput(const char* tool);

// The version of the tools, as --version prints it after the tool's name.
const char* toolsVersion();

// What --version prints on standard output: "TOOL (tal) VERSION", then the
// build's features one a line ("native: x86-64 (asmjit 1.9.0)" or "native:
// not built (asmjit not found)", "dispatch: threaded", "sanitizers: none").
void printVersion(const char* tool);

}  // namespace tal
