#include "tools/text/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/input.h"

namespace tal::text {

bool readInput(const char* tool, const std::string& path, std::vector<uint8_t>& bytes) {
  std::string reason;
  FILE* f = openInput(path.c_str(), reason);
  if (!f) {
    std::fprintf(stderr, "%s: Can't open %s: %s\n", tool, path.c_str(), reason.c_str());
    return false;
  }
  bool ok = readAll(f, bytes, reason);
  closeInput(f);
  if (!ok) std::fprintf(stderr, "%s: Can't read %s: %s\n", tool, path.c_str(), reason.c_str());
  return ok;
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return false;
  struct stat x, y;
  if (::stat(a.c_str(), &x) != 0 || ::stat(b.c_str(), &y) != 0) return false;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

bool writeOutput(const char* tool, const std::string& path, const void* data, size_t n, bool binary) {
  bool toStdout = path == "-";
  if (toStdout && binary && ::isatty(1)) {
    std::fprintf(stderr, "%s: standard output is a terminal; give -o FILE for the program file\n", tool);
    return false;
  }
  FILE* o = toStdout ? stdout : std::fopen(path.c_str(), binary ? "wb" : "w");
  if (!o) {
    std::fprintf(stderr, "%s: Can't create %s: %s\n", tool, path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(data, 1, n, o) == n;
  if (toStdout ? std::fflush(o) != 0 : std::fclose(o) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "%s: Can't write %s: %s\n", tool, toStdout ? "standard output" : path.c_str(),
                 std::strerror(errno));
    if (!toStdout) std::remove(path.c_str());
  }
  return ok;
}

}  // namespace tal::text
