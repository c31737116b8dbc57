// Finding and reading the source files the debug section names.
#include "tools/debug/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "engine/debuginfo.h"
#include "engine/describe.h"
#include "runtime/stop.h"
#include "tools/common/host.h"
#include "tools/debug/session.h"

namespace tal::debug {

namespace {

std::string programFolder;         // "" for the current folder, else ending in '/'
std::vector<std::string> folders;  // given with directory DIR, the last first

struct Source {
  bool read = false;
  std::string text, why, where;
};
std::map<int32_t, Source> cache;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The places to look for a source file, in order. Its name relative to the
// text assembled (an included file's path as it was opened starts with the
// folder of the text that was given) is looked for beside the program
// file, then in the folders given, as it is and by its base name; last the
// name as the section gives it.
std::vector<std::string> candidates(int32_t file) {
  std::string named(debugSourcePath(*S.m, file));
  std::string textFolder = folderOf(std::string(debugSourcePath(*S.m, 0)));
  std::string relative;
  if (!named.empty() && named[0] != '/' && named.compare(0, textFolder.size(), textFolder) == 0)
    relative = named.substr(textFolder.size());
  else
    relative = baseName(named);
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    for (const std::string& q : out)
      if (q == p) return;
    out.push_back(p);
  };
  add(join(programFolder, relative));
  for (const std::string& f : folders) {
    add(join(f, relative));
    add(join(f, baseName(named)));
  }
  add(named);
  return out;
}

// Reads a found file as `list` may show it.
void readFound(Source& src, const std::string& path) {
  std::string shown = escapeText(path), tool = std::string(host::toolName()) + ": ";
  src.where = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    src.why = tool + "Can't read " + shown + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    src.why = tool + "Can't show " + shown + ": not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > kMaxSourceBytes) {
    src.why = tool + "Can't show " + shown + ": larger than " + std::to_string(kMaxSourceBytes) + " bytes";
  } else {
    src.text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < src.text.size()) {
      ssize_t n = ::read(fd, src.text.data() + got, src.text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) src.why = tool + "Can't read " + shown + ": " + std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    src.text.resize(got);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace

void setProgramFile(const std::string& path) {
  programFolder = path == "-" ? std::string() : folderOf(path);
}

std::string addSourceFolder(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  for (size_t k = 0; k < folders.size(); ++k)
    if (folders[k] == dir) folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(k));
  folders.insert(folders.begin(), dir);
  cache.clear();  // what was not found may be found now, or found first elsewhere
  return {};
}

std::string sourceSearchText() {
  std::string s = "sources are looked for beside the program file (in " +
                  (programFolder.empty() ? std::string("the current folder") : escapeText(programFolder)) +
                  ")";
  if (!folders.empty()) {
    s += ", then in ";
    for (size_t k = 0; k < folders.size(); ++k) s += (k ? ", " : "") + escapeText(folders[k]);
  }
  return s + ", then as the debug section names them";
}

const std::string* sourceText(int32_t file, std::string& why, std::string* where) {
  Source& src = cache[file];
  if (!src.read) {
    src.read = true;
    std::vector<std::string> paths = candidates(file);
    bool found = false;
    for (const std::string& p : paths) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
      readFound(src, p);
      found = true;
      break;
    }
    if (!found) {
      src.why = std::string(host::toolName()) + ": Can't find " + std::string(debugFile(*S.m, file)) +
                " (looked for ";
      for (size_t k = 0; k < paths.size(); ++k) src.why += (k ? ", " : "") + escapeText(paths[k]);
      src.why += "; directory DIR adds a folder to look in)";
    }
  }
  if (where) *where = src.where;
  if (!src.why.empty()) {
    why = src.why;
    return nullptr;
  }
  return &src.text;
}

std::vector<std::string> sourceLines(const std::string& text, int32_t first, int32_t last) {
  std::vector<std::string> lines;
  // One pass to the lines wanted: the file is not indexed.
  size_t at = 0;
  int32_t line = 1;
  while (line <= last && at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (line >= first) {
      std::string_view l(text.data() + at, end - at);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      lines.emplace_back(l);
    }
    at = end + 1;
    ++line;
  }
  return lines;
}

}  // namespace tal::debug
