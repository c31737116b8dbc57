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

// A malformed file: what is wrong and where.
struct LoadError {
  std::string what;
  size_t offset;            // byte offset of the offending field
  int32_t routine = -1;     // -1 outside any routine
  int32_t instruction = 0;  // 1-based; 0 outside any instruction
  std::string describe() const;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t n) : start_(data), p_(data), end_(data + n) {}
  size_t offset() const { return static_cast<size_t>(p_ - start_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  uint8_t readByte();
  [[noreturn]] void fail(const std::string& what, size_t at) const;

  // Where errors are reported, kept up to date by the loader.
  int32_t routine = -1;
  int32_t instruction = 0;

 private:
  const uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
};

int32_t readInt(Reader& r);
// The atom of a float32 bit pattern, every pattern kept exactly (a
// signalling NaN stays signalling, with its payload).
double widenFloatBits(uint32_t bits);
// Reads one value into v, which must be integer 0. Iterative: any depth.
void readValue(Reader& r, TalObject* v);

// True when the byte opens an integer in the value encoding.
inline bool isIntegerTag(uint8_t t) {
  return t >= 1 && t <= 7 && t != 4;
}

}  // namespace tal
