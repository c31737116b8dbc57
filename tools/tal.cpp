// tal COMMAND [arguments]: the one installed command, which runs the tool
// a command names (as git runs git-COMMAND). The tool gets the arguments
// as they are, so `tal run -q prog.bin` is `tal-run -q prog.bin`, and its
// exit status is tal's.
//
// The tool is looked up beside this executable (tal-COMMAND, as installed
// in bin/), then in ../libexec/tal/ from here (a packager's choice), then
// beside it under its name in the build tree (build/bin/run, run-trace...).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/cmdline.h"

namespace {

struct Command {
  const char* name;       // "trace": `tal trace`
  const char* installed;  // "tal-trace": in bin/ or libexec/tal/
  const char* built;      // "run-trace": in the build tree
  const char* about;      // for `tal help`
};

const Command kCommands[] = {
    {"run", "tal-run", "run", "run a program file"},
    {"assemble", "tal-assemble", "assemble", "assemble a program text into a program file"},
    {"disassemble", "tal-disassemble", "disassemble", "print a program file as program text"},
    {"trace", "tal-trace", "run-trace", "run a program with a trace, a profile or a step limit"},
    {"debug", "tal-debug", "run-debug", "run a program under the debugger"},
};

std::string commandList() {
  std::string s = "Commands:\n";
  for (const Command& c : kCommands) {
    std::string line = std::string("  ") + c.name;
    line.resize(18, ' ');
    s += line + c.about + "\n";
  }
  s += "  help [COMMAND]  this text, or the command's own --help\n";
  s += "\n`tal COMMAND --help` lists a command's options; each has a manual page,\n"
       "tal-COMMAND(1).\n";
  return s;
}

const tal::CommandLine kCommandLine{
    "tal",
    "command [arguments]",
    "Runs one of the tal tools: the machine, the assembler, the disassembler,\n"
    "the tracer and the debugger. The command's arguments and exit status are\n"
    "the tool's own.\n",
    {},
    1,
    SIZE_MAX,
    true,
    "no command (tal help lists them)",
    nullptr,
};

// The folder of this executable, with its trailing slash; "" when unknown.
std::string selfFolder(const char* argv0) {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  std::string path = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string findTool(const Command& c, const char* argv0) {
  std::string here = selfFolder(argv0);
  if (here.empty()) return std::string();
  for (std::string path : {here + c.installed, here + "../libexec/tal/" + c.installed, here + c.built})
    if (access(path.c_str(), X_OK) == 0) return path;
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string epilog = commandList();
  tal::CommandLine cmd = kCommandLine;
  cmd.epilog = epilog.c_str();
  if (argc == 2 && std::strcmp(argv[1], "--list-options") == 0) {
    // The table, and the commands: "command\tNAME\tTOOL\tABOUT".
    tal::listOptions(cmd);
    for (const Command& c : kCommands) std::printf("command\t%s\t%s\t%s\n", c.name, c.installed, c.about);
    return tal::finishStandardOutput("tal");
  }
  std::vector<const char*> args;
  if (int status = tal::parseCommandLine(cmd, argc, argv, args); status >= 0) return status;

  std::string name = args[0];
  std::vector<char*> toolArgs;
  if (name == "help") {
    if (args.size() == 1) {
      tal::printHelp(cmd);
      return tal::finishStandardOutput("tal");
    }
    name = args[1];
    toolArgs.push_back(nullptr);  // argv[0], set below
    toolArgs.push_back(const_cast<char*>("--help"));
  } else {
    toolArgs.push_back(nullptr);
    for (size_t i = 1; i < args.size(); ++i) toolArgs.push_back(const_cast<char*>(args[i]));
  }
  toolArgs.push_back(nullptr);

  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    std::string path = findTool(c, argv[0]);
    if (path.empty()) {
      std::fprintf(stderr, "tal: Can't find %s beside tal or in ../libexec/tal\n", c.installed);
      return 127;
    }
    toolArgs[0] = const_cast<char*>(path.c_str());
    std::fflush(stdout);
    execv(path.c_str(), toolArgs.data());
    std::fprintf(stderr, "tal: Can't run %s: %s\n", path.c_str(), std::strerror(errno));
    return 126;
  }
  std::fprintf(stderr, "tal: '%s' is not a tal command\n", name.c_str());
  std::fputs(commandList().c_str(), stderr);
  return 2;
}
