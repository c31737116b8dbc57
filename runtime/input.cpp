#include "runtime/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tal {

FILE* openInput(const char* path, std::string& reason) {
  struct stat st;
  if (std::strcmp(path, "-") == 0) {
    if (::fstat(0, &st) == 0 && S_ISDIR(st.st_mode)) {
      reason = std::strerror(EISDIR);
      return nullptr;
    }
    return stdin;
  }
  // Non-blocking, so that a FIFO is seen for what it is before any read.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return nullptr;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = ::fstat(fd, &st) != 0 ? std::strerror(errno)
             : S_ISDIR(st.st_mode) ? std::strerror(EISDIR)
                                   : "not a regular file";
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    reason = std::strerror(errno);
    ::close(fd);
  }
  return f;
}

void closeInput(FILE* f) {
  if (f && f != stdin) std::fclose(f);
}

bool readAll(FILE* f, std::vector<uint8_t>& bytes, std::string& reason) {
  uint8_t buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  if (std::ferror(f)) {
    reason = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace tal
