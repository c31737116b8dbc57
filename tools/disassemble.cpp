// disassemble file.bin [-o out.tasm]: program file to program text.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/val.h"
#include "tools/text/cli.h"
#include "tools/text/disassembler.h"

namespace {

const char kUsage[] = "usage: disassemble file.bin [-o out.tasm]\n";

}  // namespace

int main(int argc, char** argv) {
  tal::text::InOut io;
  int status =
      tal::text::parseInOut(argc, argv, kUsage,
                            "Prints a program file as text that `assemble` reads back.\n"
                            "  -o out.tasm  the output file (default: standard output)\n"
                            "A malformed file is reported as `run` reports it, with exit status 1.\n",
                            io);
  if (status >= 0) return status;
  const std::string& in = io.in;
  const std::string& out = io.out;

  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "disassemble: cannot open %s: %s\n", in.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string text;
  try {
    text = tal::text::disassemble(bytes.data(), bytes.size());
  } catch (const tal::LoadError& e) {
    std::fprintf(stderr, "%s\n", e.describe().c_str());
    return 1;
  }
  FILE* o = out.empty() ? stdout : std::fopen(out.c_str(), "w");
  if (!o) {
    std::fprintf(stderr, "disassemble: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), o) == text.size();
  if (o == stdout ? std::fflush(o) != 0 : std::fclose(o) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "disassemble: cannot write %s\n", out.empty() ? "standard output" : out.c_str());
    if (!out.empty()) std::remove(out.c_str());
    return 1;
  }
  return 0;
}
