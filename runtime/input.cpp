/*
 * Opens the inputs a tool names, tells whether an output would overwrite one, and reads an input
 * whole into counted memory. readWholeInput opens through openInput, then reads the descriptor
 * straight into an InputBytes, which grows through reserveMore and gives its block back when
 * destroyed. Descriptor 0 stands for standard input throughout, so keepStandardDescriptors has to
 * run before a file is opened.
 */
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
  int fd = 0;
  if (std::strcmp(path, "-") != 0) {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      reason = std::strerror(errno);
      return nullptr;
    }
  }
  // Opening a directory for reading succeeds, so it has to be caught here; this covers a
  // redirected standard input too.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    reason = std::strerror(EISDIR);
    if (fd != 0) ::close(fd);
    return nullptr;
  }
  if (fd == 0) return stdin;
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
  // Device and inode together identify a file, whatever its name. An output that does not exist
  // yet fails its stat, which gives false.
  return known && S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

InputBytes::~InputBytes() {
  // The heap was charged for the capacity, so that is given back, not the size.
  release(data_, capacity_);
}

namespace {
constexpr size_t kChunk = size_t{1} << 16;
}

// Doubles; where that does not fit, takes only what is asked for.
bool InputBytes::reserveMore(size_t more) {
  if (more <= capacity_ - size_) return true;
  if (more > SIZE_MAX - size_) return false;
  size_t want = size_ + more;
  // With 90 of 100 bytes used and 20 more wanted, want is 110 and grown 200; if 200 is refused,
  // 110 is tried.
  size_t grown = capacity_ == 0 ? want : capacity_ <= SIZE_MAX / 2 ? 2 * capacity_ : SIZE_MAX;
  if (grown < want) grown = want;
  void* p = heap_.tryRealloc(data_, capacity_, grown);
  if (!p && grown > want) p = heap_.tryRealloc(data_, capacity_, grown = want);
  // A refused tryRealloc leaves the old block alone, so data_ and its contents stay valid.
  if (!p) return false;
  data_ = static_cast<uint8_t*>(p);
  capacity_ = grown;
  return true;
}

bool InputBytes::append(const uint8_t* p, size_t n) {
  if (n == 0) return true;
  if (!reserveMore(n)) return false;
  std::memcpy(data_ + size_, p, n);
  size_ += n;
  return true;
}

ReadStatus readWholeInput(const char* path, InputBytes& bytes, std::string& reason, size_t maxBytes) {
  FILE* f = openInput(path, reason);
  if (!f) return ReadStatus::CannotOpen;
  int fd = fileno(f);
  // A regular file's size first (one more byte, to see its end without
  // growing); some, such as those of /proc, say 0 and are read as streams.
  struct stat st;
  size_t first = kChunk;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Standard input may already be partly read, so only the bytes after its position count.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at <= st.st_size) {
      auto left = static_cast<uint64_t>(st.st_size - at);
      first = left < maxBytes ? static_cast<size_t>(left) + 1 : 0;
    }
  }
  ReadStatus status = first == 0 ? ReadStatus::TooLarge : ReadStatus::Ok;
  while (status == ReadStatus::Ok) {
    if (bytes.size_ > maxBytes) {
      status = ReadStatus::TooLarge;
      break;
    }
    // Growing whenever the buffer is full keeps the read below from asking for 0 bytes, whose
    // result would look like the end.
    if (bytes.size_ == bytes.capacity_ && !bytes.reserveMore(bytes.capacity_ == 0 ? first : kChunk)) {
      status = ReadStatus::OutOfMemory;
      break;
    }
    ssize_t got = ::read(fd, bytes.data_ + bytes.size_, bytes.capacity_ - bytes.size_);
    if (got < 0 && errno == EINTR) continue;
    // The wait has no timeout; a poll failure other than EINTR falls through and is reported as
    // CannotRead.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // left non-blocking by its giver
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (got < 0) {
      reason = std::strerror(errno);
      status = ReadStatus::CannotRead;
    } else if (got == 0) {
      break;
    } else {
      bytes.size_ += static_cast<size_t>(got);
    }
  }
  closeInput(f);
  return status;
}

}  // namespace tal
