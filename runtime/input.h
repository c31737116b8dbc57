#pragma once
// The files a tool reads, and the checks every tool makes before it opens
// one. An input is named by its path, "-" being standard input. It may be a
// regular file, whose size is known before it is read, or a stream (a pipe,
// a FIFO, a device, a terminal), read as its bytes come and never further
// than the reader asks; a FIFO with no writer waits for one, as it does for
// every other tool. A directory is refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tal {

// Makes sure descriptors 0, 1 and 2 are open, so that no file a tool opens
// lands on one of them (a closed standard output would send the program's
// output into the first file opened). A closed one is opened on /dev/null
// the other way round, standard input for writing and standard output and
// error for reading, so that every use of it still fails with EBADF, as
// while it was closed: a lost output is reported as the write failure it
// is. Every tool calls this first.
void keepStandardDescriptors();

// The input, open for reading in binary mode, or null with `reason` set
// ("No such file or directory", "Is a directory").
FILE* openInput(const char* path, std::string& reason);

// Closes what openInput opened (standard input stays open).
void closeInput(FILE* f);

// True when `output` names the regular file that `input` reads, by any name
// or link (/proc/self/fd/N included), so that writing it would replace the
// input. "-" is standard input as the input and standard output as the
// output. Every output a tool writes is checked with this before anything
// is read or written.
bool namesInput(const char* input, const char* output);

enum class ReadStatus { Ok, CannotOpen, CannotRead, TooLarge, OutOfMemory };
class Heap;
class InputBytes;

// Reads the whole input: a regular file in one block of its size, a stream
// a chunk at a time to its end, growing (doubling) as bytes come; nothing
// on the C++ stack. CannotOpen and CannotRead set `reason` (as strerror
// gives it); TooLarge when it holds more than maxBytes (a regular file is
// refused before it is read); OutOfMemory when the bytes would pass the
// memory limit.
ReadStatus readWholeInput(const char* path, InputBytes& bytes, std::string& reason,
                          size_t maxBytes = SIZE_MAX);

// A whole input in memory, held in a heap's counted memory
// (runtime/memory.h), so that its memory limit bounds it.
class InputBytes {
 public:
  explicit InputBytes(Heap& heap) : heap_(heap) {}
  ~InputBytes();
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Appends n bytes; false when they do not fit in memory (nothing changes).
  bool append(const uint8_t* p, size_t n);

 private:
  // Room for `more` bytes after the last, growing by doubling.
  bool reserveMore(size_t more);
  friend ReadStatus readWholeInput(const char*, InputBytes&, std::string&, size_t);
  Heap& heap_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// The input's name in messages: "standard input" for "-".
inline std::string inputName(const char* path) {
  return std::string(path) == "-" ? "standard input" : path;
}

}  // namespace tal
