#pragma once
// Division and remainder by one divisor many times over (a sequence divided
// by a scalar): a multiplication by a precomputed 64-bit reciprocal instead
// of a hardware division per element. Exact for every 32-bit dividend and
// divisor other than 0 (Lemire, Kaser and Kurz, "Faster remainder by direct
// computation", 2019); signs are handled on the magnitudes, so the results
// are those of truncating division.
#include <cstdint>

namespace tal {

class InvariantDivisor {
 public:
  explicit InvariantDivisor(int32_t d)
      : negative_(d < 0),
        magnitude_(d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d)),
        reciprocal_(UINT64_MAX / magnitude_ + 1) {}

  // a / d truncated toward zero, wrapping at 32 bits (-2147483648 / -1).
  int32_t quotient(int32_t a) const {
    uint32_t q = magnitude_ == 1 ? magnitudeOf(a) : high(reciprocal_, magnitudeOf(a));
    bool negate = (a < 0) != negative_;
    return static_cast<int32_t>(negate ? 0u - q : q);
  }

  // The remainder of that division: the sign of a, magnitude below |d|.
  int32_t remainder(int32_t a) const {
    uint64_t low = reciprocal_ * magnitudeOf(a);
    auto r = static_cast<uint32_t>(high(low, magnitude_));
    return static_cast<int32_t>(a < 0 ? 0u - r : r);
  }

 private:
  static uint32_t magnitudeOf(int32_t a) {
    return a < 0 ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
  }
  static uint32_t high(uint64_t x, uint32_t y) {
    return static_cast<uint32_t>((static_cast<unsigned __int128>(x) * y) >> 64);
  }

  bool negative_;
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
