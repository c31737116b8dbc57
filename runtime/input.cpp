#include "runtime/input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/memory.h"

namespace tal {

void keepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so this takes fd itself.
    int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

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

bool namesInput(const char* input, const char* output) {
  struct stat in, out;
  bool known = (std::strcmp(input, "-") == 0 ? ::fstat(0, &in) : ::stat(input, &in)) == 0 &&
               (std::strcmp(output, "-") == 0 ? ::fstat(1, &out) : ::stat(output, &out)) == 0;
  return known && S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

InputBytes::~InputBytes() {
  release(data_, capacity_);
}

namespace {
constexpr size_t kChunk = size_t{1} << 16;
}

ReadStatus readWholeInput(const char* path, InputBytes& bytes, std::string& reason) {
  FILE* f = openInput(path, reason);
  if (!f) return ReadStatus::CannotOpen;
  int fd = fileno(f);
  // A regular file's size first (one more byte, to see its end without a
  // second block); some, such as those of /proc, say 0 and are read as
  // streams.
  struct stat st;
  size_t want = kChunk;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at <= st.st_size && static_cast<uint64_t>(st.st_size - at) < SIZE_MAX)
      want = static_cast<size_t>(st.st_size - at) + 1;
  }
  ReadStatus status = ReadStatus::Ok;
  for (;;) {
    if (bytes.size_ == bytes.capacity_) {
      size_t grow = bytes.capacity_ == 0 ? want : bytes.capacity_ < kChunk ? kChunk : bytes.capacity_;
      if (grow > SIZE_MAX - bytes.capacity_) {
        status = ReadStatus::OutOfMemory;
        break;
      }
      void* p = tryRealloc(bytes.data_, bytes.capacity_, bytes.capacity_ + grow);
      if (!p) {
        status = ReadStatus::OutOfMemory;
        break;
      }
      bytes.data_ = static_cast<uint8_t*>(p);
      bytes.capacity_ += grow;
    }
    ssize_t got = ::read(fd, bytes.data_ + bytes.size_, bytes.capacity_ - bytes.size_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // left non-blocking by its giver
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (got < 0) {
      reason = std::strerror(errno);
      status = ReadStatus::CannotRead;
      break;
    }
    if (got == 0) break;
    bytes.size_ += static_cast<size_t>(got);
  }
  closeInput(f);
  return status;
}

}  // namespace tal
