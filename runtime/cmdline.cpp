/*
 * Reads a tool's command line against the CommandLine table it is given, and prints the usage,
 * help and version texts built from that table. parseCommandLine walks argv once, passing each
 * option's value to its set function and collecting the other words in args. It returns -1 when
 * everything parsed, 0 after printing help or the version, and 2 through usageError.
 */
#include "runtime/cmdline.h"

#include <cstdio>
#include <cstring>

// The build's version and features, from CMakeLists.txt.
#ifndef TAL_VERSION
#define TAL_VERSION "unknown"
#endif
#ifndef TAL_FEATURE_NATIVE
// One test covers all three macros, so a build that defines TAL_FEATURE_NATIVE must define the
// other two as well.
#define TAL_FEATURE_NATIVE "unknown"
#define TAL_FEATURE_DISPATCH "unknown"
#define TAL_FEATURE_SANITIZERS "unknown"
#endif

namespace tal {

namespace {

std::string usageLine(const CommandLine& cmd) {
  return std::string("usage: ") + cmd.tool + " [options] " + cmd.arguments + "\n";
}

std::string optionColumn(const CliOption& o) {
  // Four blanks take the place of "-x, ", so that long names line up without a short one.
  std::string s = o.shortName ? std::string(o.shortName) + (o.longName ? ", " : "") : "    ";
  if (o.longName) s += o.longName;
  if (o.argName) s += std::string(" ") + o.argName;
  return s;
}

}  // namespace

int usageError(const CommandLine& cmd, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n%s", cmd.tool, why.c_str(), usageLine(cmd).c_str());
  return 2;
}

void printHelp(const CommandLine& cmd) {
  std::string s = usageLine(cmd) + "\n" + cmd.about + "\nOptions:\n";
  auto row = [&s](const std::string& left, const char* help) {
    std::string line = "  " + left;
    // Help texts start at column 24, or one blank after a longer left part: "  -h, --help" has 12
    // characters and gets 12 blanks.
    line.resize(line.size() < 24 ? 24 : line.size() + 1, ' ');
    s += line + help + "\n";
  };
  for (size_t i = 0; i < cmd.optionCount; ++i) row(optionColumn(cmd.options[i]), cmd.options[i].help);
  row("-h, --help", "print this text and end");
  row("    --version", "print the version and end");
  if (cmd.epilog) s += std::string("\n") + cmd.epilog;
  std::fputs(s.c_str(), stdout);
}

const char* toolsVersion() {
  return TAL_VERSION;
}

void printVersion(const char* tool) {
  std::printf("%s (tal) %s\nnative: %s\ndispatch: %s\nsanitizers: %s\n", tool, TAL_VERSION,
              TAL_FEATURE_NATIVE, TAL_FEATURE_DISPATCH, TAL_FEATURE_SANITIZERS);
}

int parseCommandLine(const CommandLine& cmd, int argc, char** argv, std::vector<const char*>& args) {
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (optionsDone || a[0] != '-' || std::strcmp(a, "-") == 0) {
      if (args.size() == cmd.maxArgs) return usageError(cmd, std::string("unexpected argument '") + a + "'");
      args.push_back(a);
      // With optionsFirst, later words that begin with '-' go to args too, even "--help".
      if (cmd.optionsFirst) optionsDone = true;
      continue;
    }
    if (std::strcmp(a, "--") == 0) {
      optionsDone = true;
      continue;
    }
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      printHelp(cmd);
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      printVersion(cmd.tool);
      return 0;
    }
    // "--name=value" carries its argument.
    const char* eq = a[1] == '-' ? std::strchr(a, '=') : nullptr;
    // Only a double dash splits at '=', so "-o=x" is looked up whole.
    std::string name = eq ? std::string(a, static_cast<size_t>(eq - a)) : std::string(a);
    const CliOption* o = nullptr;
    for (size_t k = 0; k < cmd.optionCount && !o; ++k) {
      const CliOption& c = cmd.options[k];
      if ((c.shortName && name == c.shortName) || (c.longName && name == c.longName)) o = &c;
    }
    if (!o) return usageError(cmd, "unknown option '" + name + "'");
    const char* value = nullptr;
    if (o->argName) {
      if (eq)
        value = eq + 1;
      else if (i + 1 < argc)
        value = argv[++i];
      else
        return usageError(cmd, name + " needs an argument (" + o->argName + ")");
    } else if (eq) {
      return usageError(cmd, name + " takes no argument");
    }
    // An empty string means the value was accepted. Options take effect as they are met, so
    // earlier ones stay set when a later word fails.
    std::string why = o->set(value);
    if (!why.empty()) return usageError(cmd, name + " " + why);
  }
  if (args.size() < cmd.minArgs) return usageError(cmd, cmd.missing ? cmd.missing : "missing argument");
  return -1;
}

}  // namespace tal
