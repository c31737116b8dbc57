#pragma once
// The files a tool reads, and the checks every tool makes before it opens
// one. An input is named by its path, "-" being standard input, which may
// be anything. Anything else must be a regular file: a directory, a FIFO, a
// device or a socket is refused at once (a FIFO with no writer would block,
// a device may never end), with the reason in words, as strerror gives it
// where it can.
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
// ("No such file or directory", "Is a directory", "not a regular file").
FILE* openInput(const char* path, std::string& reason);

// Closes what openInput opened (standard input stays open).
void closeInput(FILE* f);

// True when `output` names the regular file that `input` reads, by any name
// or link (/proc/self/fd/N included), so that writing it would replace the
// input. "-" is standard input as the input and standard output as the
// output. Every output a tool writes is checked with this before anything
// is read or written.
bool namesInput(const char* input, const char* output);

enum class ReadStatus { Ok, CannotOpen, CannotRead, OutOfMemory };
class InputBytes;

// Reads the whole input: a regular file in one block of its size, a stream
// a chunk at a time to its end, growing (doubling) as bytes come; nothing
// on the C++ stack. CannotOpen and CannotRead set `reason` (as strerror
// gives it); OutOfMemory when the bytes would pass the memory limit.
ReadStatus readWholeInput(const char* path, InputBytes& bytes, std::string& reason);

// A whole input in memory, held in the machine's counted memory
// (runtime/memory.h), so that the memory limit bounds it.
class InputBytes {
 public:
  InputBytes() = default;
  ~InputBytes();
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  friend ReadStatus readWholeInput(const char*, InputBytes&, std::string&);
  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// The input's name in messages: "standard input" for "-".
inline std::string inputName(const char* path) {
  return std::string(path) == "-" ? "standard input" : path;
}

}  // namespace tal
