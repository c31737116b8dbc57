/*
 * Parses a tool's command line against its table of options, and prints the usage, help and
 * option-list texts from that same table. parseCommandLine walks the words once from left to
 * right, calling an option's setter as soon as it is met and collecting the other words as
 * arguments. A wrong word ends the walk through usageError; a request for a text ends it through
 * finishStandardOutput, whose status tells whether the text was written.
 */
#include "tools/common/cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The build's version and features, from CMakeLists.txt.
#ifndef TAL_VERSION
#define TAL_VERSION "unknown"
#endif
#ifndef TAL_FEATURE_NATIVE
// One guard covers all three names: a build that defines TAL_FEATURE_NATIVE has to define the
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
  // The help in a column of its own, or on the next line under it when the
  // option is too wide.
  auto row = [&s](const std::string& left, const char* help) {
    std::string line = "  " + left;
    // Help starts after 24 characters, with at least two spaces before it. "  -o FILE" is 9
    // characters and gets 15 spaces; from 23 characters on, the help moves to the next line.
    line += line.size() < 23 ? std::string(24 - line.size(), ' ') : "\n" + std::string(24, ' ');
    s += line + help + "\n";
  };
  for (const CliOption& o : cmd.options)
    if (o.help) row(optionColumn(o), o.help);
  row("-h, --help", "print this text and end");
  row("    --version", "print the version and end");
  if (cmd.epilog) s += std::string("\n") + cmd.epilog;
  std::fputs(s.c_str(), stdout);
}

int finishStandardOutput(const char* tool) {
  // fflush covers what is still buffered, ferror a write that failed earlier.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  int error = errno ? errno : EIO;
  std::clearerr(stdout);  // said once: what was held is dropped
  std::fprintf(stderr, "%s: Can't write standard output: %s\n", tool, std::strerror(error));
  return 1;
}

void listOptions(const CommandLine& cmd) {
  std::string s = std::string("arguments\t") + cmd.arguments + "\n";
  // The tabs are written even when a field is empty, so the help is the fourth field in every row.
  auto row = [&s](const char* shortName, const char* longName, const char* argName, const char* help) {
    s += "option\t";
    if (shortName) s += shortName;
    if (shortName && longName) s += ' ';
    if (longName) s += longName;
    s += '\t';
    if (argName) s += argName;
    s += '\t';
    s += help;
    s += '\n';
  };
  for (const CliOption& o : cmd.options)
    if (o.help) row(o.shortName, o.longName, o.argName, o.help);
  row("-h", "--help", nullptr, "print this text and end");
  row(nullptr, "--version", nullptr, "print the version and end");
  std::fputs(s.c_str(), stdout);
}

const char* toolsVersion() {
  return TAL_VERSION;
}

void printVersion(const char* tool) {
  std::printf("%s (tal) %s\nnative: %s\ndispatch: %s\nsanitizers: %s\n", tool, TAL_VERSION,
              TAL_FEATURE_NATIVE, TAL_FEATURE_DISPATCH, TAL_FEATURE_SANITIZERS);
}

bool parseCount(const char* s, uint64_t& out) {
  // strtoull would accept leading spaces and a sign, turning "-1" into a huge number; this test
  // refuses those and the empty string.
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

int parseCommandLine(const CommandLine& cmd, int argc, char** argv, std::vector<const char*>& args) {
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (optionsDone || a[0] != '-' || std::strcmp(a, "-") == 0) {
      if (args.size() == cmd.maxArgs) return usageError(cmd, std::string("unexpected argument '") + a + "'");
      args.push_back(a);
      if (cmd.optionsFirst) optionsDone = true;
      continue;
    }
    if (std::strcmp(a, "--") == 0) {
      optionsDone = true;
      continue;
    }
    // Acts at once: the words after it are not looked at, while an error before it has already
    // ended the parse.
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      printHelp(cmd);
      return finishStandardOutput(cmd.tool);
    }
    if (std::strcmp(a, "--version") == 0) {
      printVersion(cmd.tool);
      return finishStandardOutput(cmd.tool);
    }
    if (std::strcmp(a, "--list-options") == 0) {
      listOptions(cmd);
      return finishStandardOutput(cmd.tool);
    }
    // "--name=value" carries its argument.
    const char* eq = a[1] == '-' ? std::strchr(a, '=') : nullptr;
    // Only words with two dashes are split: "--color=always" looks up "--color", but "-o=x" is
    // looked up whole.
    std::string name = eq ? std::string(a, static_cast<size_t>(eq - a)) : std::string(a);
    const CliOption* o = nullptr;
    for (const CliOption& c : cmd.options)
      if (!o && ((c.shortName && name == c.shortName) || (c.longName && name == c.longName))) o = &c;
    if (!o) return usageError(cmd, "unknown option '" + name + "'");
    const char* value = nullptr;
    // Without "=", the next word is taken as it stands, even with a leading dash, which is how "-o
    // -" gets its argument. After "=" the argument may be empty.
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
    std::string why = o->set(value);
    if (!why.empty()) return usageError(cmd, name + " " + why);
  }
  if (args.size() < cmd.minArgs) return usageError(cmd, cmd.missing ? cmd.missing : "missing argument");
  // Exit statuses here are 0 or more, so -1 can't be mistaken for one.
  return -1;
}

}  // namespace tal
