/*
 * Turns the pieces of a program's compiled code into the text of a perf map and puts it in the
 * file perf reads for this process. Each piece gets a name from its routine and, where known, its
 * source line; perfMapText joins touching pieces of one name into a range, and writePerfMap writes
 * the finished text in one go.
 */
#include "tools/common/perfmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/debuginfo.h"
#include "runtime/output.h"

namespace tal::tools {

namespace {

// The names and the file name hold no control character (the debug
// section's reader refuses them), so no name breaks its line.
std::string pieceName(const Machine& m, const native::CodePiece& p) {
  if (p.routine < 0) return "tal entry";
  std::string name(routineName(m, p.routine));
  std::string s = "routine " + (name.empty() ? std::to_string(p.routine) : name);
  if (p.instruction >= 0) {
    SourcePlace at = sourcePlace(m, p.routine, p.instruction);
    if (at.line > 0) s += " (" + std::string(debugFile(m, at.file)) + ":" + std::to_string(at.line) + ")";
  }
  return s;
}

}  // namespace

std::string perfMapText(const Machine& m, const std::vector<native::CodePiece>& pieces) {
  std::string text;
  size_t i = 0;
  while (i < pieces.size()) {
    // A line for the pieces that lie together under one name.
    std::string name = pieceName(m, pieces[i]);
    uintptr_t start = pieces[i].start, end = start + pieces[i].size;
    // A piece joins only if it starts exactly where the range ends: after 0x1000 of size 0x10, one
    // at 0x1010 joins and one at 0x1018 opens a new line. The routine check keeps apart two
    // routines that share a name.
    for (++i; i < pieces.size() && pieces[i].start == end && pieces[i].routine == pieces[i - 1].routine &&
              pieceName(m, pieces[i]) == name;
         ++i)
      end += pieces[i].size;
    char head[48];
    std::snprintf(head, sizeof head, "%" PRIxPTR " %" PRIxPTR " ", start, end - start);
    text += head + name + "\n";
  }
  return text;
}

std::string perfMapPath() {
  return "/tmp/perf-" + std::to_string(getpid()) + ".map";
}

std::string writePerfMap(const Machine& m, const std::vector<native::CodePiece>& pieces) {
  std::string path = perfMapPath();
  std::string text = perfMapText(m, pieces);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  if (!writeAll(fd, text.data(), text.size())) {
    // Taken before close, which may change errno.
    std::string why = std::strerror(errno);
    close(fd);
    return why;
  }
  if (close(fd) != 0) return std::strerror(errno);
  return std::string();
}

}  // namespace tal::tools
