#pragma once
// Reading the two field formats of the program file from a byte buffer.
//
// Integer encoding: a tag byte; tags 1, 2, 3 are followed by 1, 2 or 4 bytes
// of a little-endian number (4 bytes: signed 32-bit), tags 5, 6, 7 by the
// same for its negation; any other byte is its own value.
// Value encoding: tags 1-3 and 5-7 as above give an integer; tag 4 is
// followed by a little-endian float32 atom; any other byte opens a sequence
// whose count (integer encoding) and elements follow.
#include <cstddef>
#include <cstdint>
#include <string>

#include "values/talobject.h"

namespace tal {

class InputBytes;  // runtime/input.h

// A malformed file: what is wrong and where.
struct LoadError {
  std::string what;
  size_t offset;               // byte offset of the offending field
  int32_t routine = -1;        // -1 outside any routine
  int32_t instruction = 0;     // 1-based; 0 outside any instruction
  bool looksLikeText = false;  // the file starts as program text does
  // "Malformed program file at byte 5 (routine 0, instruction 1): WHAT",
  // and " (this looks like assembler text: assemble it first)" after it
  // when the file looks like text: the line `run` prints.
  std::string describe() const;
  // The same for a tool's message, the hint first when there is one: "this
  // looks like assembler text: assemble it first (Malformed ...: WHAT)".
  std::string summary() const;
};

// The file could not be read: the errno of the failed read.
struct ReadError {
  int error;
};

// The bytes of a program file, front to back: from memory, or from a file
// descriptor a chunk at a time, as far as the parse asks and no further than
// one chunk beyond it (so a pipe whose writer stays open, or an endless
// device, is read only up to the end of the program).
//
// The reader also keeps the bytes still owed: every field that an open
// level (a routine, an instruction, a sequence) still has to read takes at
// least one or two bytes, so a count is refused as soon as the bytes left
// cannot hold its fields besides those owed. That keeps what a malformed
// file can make the loader allocate within a constant times its size.
class Reader {
 public:
  static constexpr size_t kUnknownSize = SIZE_MAX;

  // Reads n bytes from memory; with sizeKnown false, as if their number were
  // not known ahead (nothing is checked against it).
  Reader(const uint8_t* data, size_t n, bool sizeKnown = true)
      : p_(data),
        end_(data + n),
        window_(data),
        size_(sizeKnown ? n : kUnknownSize),
        head_(data),
        headSize_(n),
        headWhole_(true) {}
  // Reads descriptor fd from its current position; size is the number of
  // bytes from there to the end when known (a regular file), else
  // kUnknownSize. Throws ReadError when a read fails.
  Reader(int fd, size_t size);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  size_t offset() const { return base_ + static_cast<size_t>(p_ - window_); }
  bool sizeKnown() const { return size_ != kUnknownSize; }
  // Bytes left, when the size is known.
  size_t remaining() const { return size_ - offset(); }
  uint8_t readByte() {
    if (p_ == end_) refill();
    return *p_++;
  }
  [[noreturn]] void fail(const std::string& what, size_t at) const;

  // The count at `at` opens fields of `bytes` bytes at least in all: refused
  // ("WHAT COUNT larger than the K bytes left VERB") when the file's size is
  // known and the bytes left cannot hold them besides those owed; else they
  // are owed from now on.
  void owe(size_t bytes, const char* what, int32_t count, const char* verb, size_t at);
  // One owed field of `each` bytes starts being read.
  void settle(size_t each) { owed_ -= each; }
  // Owes fields without a check (an instruction's operands).
  void oweMore(size_t bytes) { owed_ += bytes; }

  // The first bytes of the file (up to kHeadBytes, or all of them when
  // it is in memory), and whether they are the whole file.
  static constexpr size_t kHeadBytes = 512;
  const uint8_t* head() const { return head_; }
  size_t headSize() const { return headSize_; }
  bool headWhole() const { return headWhole_; }

  // Keeps a copy of every byte read from the descriptor from now on in
  // `bytes` (the disassembler's map of offsets to bytes); keepUpToHere adds
  // those of the current chunk read so far. Running out of memory for them
  // is the machine's out-of-memory end.
  void keep(InputBytes* bytes) {
    keep_ = bytes;
    kept_ = p_;
  }
  void keepUpToHere();

  // Up to n of the bytes after those read so far, fewer only at the end of
  // the input (what follows the program in a stream). Throws ReadError when
  // a read fails.
  size_t readRest(uint8_t* out, size_t n);

  // Where errors are reported, kept up to date by the loader.
  int32_t routine = -1;
  int32_t instruction = 0;

 private:
  void refill();
  // The next chunk; false at the end of the input.
  bool fill();

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* window_;  // the bytes in memory start here
  size_t base_ = 0;        // file offset of window_
  size_t size_;
  size_t owed_ = 0;
  int fd_ = -1;
  uint8_t* buffer_ = nullptr;
  InputBytes* keep_ = nullptr;
  const uint8_t* kept_ = nullptr;  // bytes of the chunk before this are kept
  const uint8_t* head_;
  size_t headSize_ = 0;
  bool headWhole_ = false;
  uint8_t firstBytes_[kHeadBytes];  // head_ of a descriptor
};

int32_t readInt(Reader& r);
// The atom of a float32 bit pattern, every pattern kept exactly (a
// signalling NaN stays signalling, with its payload).
double widenFloatBits(uint32_t bits);
// Reads one value into v, which must be integer 0, its storage from h.
// Iterative: any depth.
void readValue(Reader& r, Heap& h, TalObject* v);

// True when the byte opens an integer in the value encoding.
inline bool isIntegerTag(uint8_t t) {
  return t >= 1 && t <= 7 && t != 4;
}

}  // namespace tal
