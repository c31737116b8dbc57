#pragma once
// Division and remainder by one divisor many times over: a multiplication by
// a precomputed 64-bit reciprocal instead of a hardware division. Used for a
// sequence divided by a scalar, and by the loop for `div` and `remainder` by
// an immediate integer. Exact for every 32-bit dividend and divisor other
// than 0 (Lemire, Kaser and Kurz, "Faster remainder by direct computation",
// 2019); signs are handled on the magnitudes, so the results are those of
// truncating division.
#include <cstdint>

namespace tal {

namespace divisor {

inline uint32_t magnitudeOf(int32_t a) {
  return a < 0 ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
}

// ceil(2^64 / m) for a magnitude m >= 2 (never 0); 0 for m = 1.
inline uint64_t reciprocalOf(uint32_t m) {
  return UINT64_MAX / m + 1;
}

inline uint32_t high(uint64_t x, uint32_t y) {
  return static_cast<uint32_t>((static_cast<unsigned __int128>(x) * y) >> 64);
}

// a / d truncated toward zero, for |d| >= 2 and r = reciprocalOf(|d|).
inline int32_t quotient(int32_t a, int32_t d, uint64_t r) {
  uint32_t q = high(r, magnitudeOf(a));
  return static_cast<int32_t>((a < 0) != (d < 0) ? 0u - q : q);
}

// The remainder of the division of a by a divisor of magnitude m >= 1 with
// r = reciprocalOf(m): the sign of a, magnitude below m (with m = 1, r is 0
// and so is the remainder).
inline int32_t remainder(int32_t a, uint32_t m, uint64_t r) {
  uint64_t low = r * magnitudeOf(a);
  uint32_t rem = high(low, m);
  return static_cast<int32_t>(a < 0 ? 0u - rem : rem);
}

}  // namespace divisor

class InvariantDivisor {
 public:
  explicit InvariantDivisor(int32_t d)
      : divisor_(d), magnitude_(divisor::magnitudeOf(d)), reciprocal_(divisor::reciprocalOf(magnitude_)) {}

  // a / d truncated toward zero, wrapping at 32 bits (-2147483648 / -1).
  int32_t quotient(int32_t a) const {
    if (magnitude_ == 1) {
      uint32_t q = divisor::magnitudeOf(a);
      return static_cast<int32_t>((a < 0) != (divisor_ < 0) ? 0u - q : q);
    }
    return divisor::quotient(a, divisor_, reciprocal_);
  }

  // The remainder of that division: the sign of a, magnitude below |d|.
  int32_t remainder(int32_t a) const { return divisor::remainder(a, magnitude_, reciprocal_); }

 private:
  int32_t divisor_;
  uint32_t magnitude_;
  uint64_t reciprocal_;
};

// The precomputed form of a division rule (see elementwise.h): Op is
// &InvariantDivisor::quotient or &InvariantDivisor::remainder.
template <int32_t (InvariantDivisor::*Op)(int32_t) const>
struct DivisorInvariant {
  InvariantDivisor divisor;
  explicit DivisorInvariant(int32_t b) : divisor(b) {}
  int32_t operator()(int32_t a) const { return (divisor.*Op)(a); }
};

}  // namespace tal
