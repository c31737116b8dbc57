#pragma once
// The command line shared by the tools that read one file and may write
// another: `tool input [-o output]`, with --help.
#include <cstdio>
#include <string>

namespace tal::text {

struct InOut {
  std::string in;
  std::string out;  // empty when not given
};

// Returns -1 when the tool should go on with io filled in; otherwise the exit
// status to end with: 0 after printing the usage and the help text on
// standard output, 2 after printing the usage on standard error.
inline int parseInOut(int argc, char** argv, const char* usage, const char* help, InOut& io) {
  auto bad = [&] {
    std::fputs(usage, stderr);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s\n%s", usage, help);
      return 0;
    }
    if (a == "-o") {
      if (++i == argc || !io.out.empty()) return bad();
      io.out = argv[i];
    } else if (!a.empty() && a[0] == '-') {
      return bad();
    } else {
      if (!io.in.empty()) return bad();
      io.in = a;
    }
  }
  if (io.in.empty()) return bad();
  return -1;
}

}  // namespace tal::text
