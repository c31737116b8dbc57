/*
 * Gives the text tools a common start, whole-file input, output and exit status. startTool comes
 * first, because it puts the host's limit on the one heap that toolHeap hands out. A failed read
 * or write becomes a line on stderr and a false result, whereas running out of memory ends the
 * process. endTool comes last and looks at whether stderr took those lines.
 */
#include "tools/text/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/memory.h"
#include "runtime/output.h"
#include "runtime/stop.h"

namespace tal::text {

void outOfMemoryEnd() {
  static const char line[] = "Virtual memory exceeded in `new'\n";
  // The text is a static array, so building it allocates nothing; the length leaves out the
  // terminating zero.
  writeAll(2, line, sizeof line - 1);
  std::_Exit(1);
}

Heap& toolHeap() {
  static Heap heap;
  return heap;
}

void startTool(const char*) {
  keepStandardDescriptors();
  toolHeap().setLimit(hostMemoryLimit());
  std::set_new_handler(outOfMemoryEnd);
}

int endTool(int status) {
  bool lost = std::fflush(stderr) != 0 || std::ferror(stderr);
  // A failure keeps its own status: with stderr lost, 0 becomes 1 but 2 stays 2.
  return status == 0 && lost ? 1 : status;
}

bool readInput(const char* tool, const std::string& path, InputBytes& bytes, size_t maxBytes) {
  std::string reason;
  switch (readWholeInput(path.c_str(), bytes, reason, maxBytes)) {
    case ReadStatus::Ok:
      return true;
    case ReadStatus::CannotOpen:
      std::fprintf(stderr, "%s: Can't open %s: %s\n", tool, path.c_str(), reason.c_str());
      return false;
    case ReadStatus::CannotRead:
      std::fprintf(stderr, "%s: Can't read %s: %s\n", tool, path.c_str(), reason.c_str());
      return false;
    case ReadStatus::TooLarge:
      std::fprintf(stderr, "%s: Can't read %s: larger than %zu bytes\n", tool, path.c_str(), maxBytes);
      return false;
    case ReadStatus::OutOfMemory:
      break;
  }
  outOfMemoryEnd();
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
  // Buffered bytes may fail only when they are flushed, so a full count from fwrite is not yet
  // success. A named file is closed here; stdout stays open.
  if (toStdout ? std::fflush(o) != 0 : std::fclose(o) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "%s: Can't write %s: %s\n", tool, toStdout ? "standard output" : path.c_str(),
                 std::strerror(errno));
    if (!toStdout) std::remove(path.c_str());
  }
  return ok;
}

}  // namespace tal::text
