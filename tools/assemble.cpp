// assemble in.tasm [-o out.bin]: program text to program file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/text/assembler.h"
#include "tools/text/cli.h"

namespace {

const char kUsage[] = "usage: assemble in.tasm [-o out.bin]\n";

// The input path with its extension replaced by .bin.
std::string defaultOutput(const std::string& in) {
  size_t slash = in.find_last_of('/');
  size_t dot = in.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
    return in + ".bin";
  return in.substr(0, dot) + ".bin";
}

}  // namespace

int main(int argc, char** argv) {
  tal::text::InOut io;
  int status = tal::text::parseInOut(
      argc, argv, kUsage,
      "Assembles a program text into a program file for `run`.\n"
      "  -o out.bin  the output file (default: the input with its extension replaced by .bin)\n"
      "Errors and warnings are printed as file:line:column: message; on any error\n"
      "nothing is written and the exit status is 1.\n",
      io);
  if (status >= 0) return status;
  const std::string& in = io.in;
  std::string& out = io.out;
  if (out.empty()) out = defaultOutput(in);
  if (out == in) {
    std::fprintf(stderr, "assemble: the output %s would replace the input; give -o\n", out.c_str());
    return 1;
  }

  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "assemble: cannot open %s: %s\n", in.c_str(), std::strerror(errno));
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) {
    std::fprintf(stderr, "assemble: cannot read %s\n", in.c_str());
    return 1;
  }

  tal::text::AssembleResult res = tal::text::assemble(text, in);
  for (const tal::text::Diagnostic& d : res.diagnostics) std::fprintf(stderr, "%s\n", d.str().c_str());
  if (!res.ok) return 1;

  FILE* o = std::fopen(out.c_str(), "wb");
  if (!o) {
    std::fprintf(stderr, "assemble: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  bool written = std::fwrite(res.bytes.data(), 1, res.bytes.size(), o) == res.bytes.size();
  if (std::fclose(o) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "assemble: cannot write %s\n", out.c_str());
    std::remove(out.c_str());
    return 1;
  }
  return 0;
}
