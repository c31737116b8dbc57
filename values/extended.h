#pragma once
// Products formed with a 64-bit significand, as the x87 unit forms them in
// its extended precision, computed in integers: every host gets the same
// bits, whatever its long double is (80-bit on x86, 128-bit on AArch64 and
// s390x, 64-bit elsewhere).
#include <cmath>
#include <cstdint>

namespace tal {

namespace extended {

using Wide = unsigned __int128;

// A positive number m * 2^e with 2^63 <= m < 2^64.
struct Number {
  uint64_t m;
  int e;
};

inline int bitLength(Wide v) {
  auto hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  auto lo = static_cast<uint64_t>(v);
  return lo == 0 ? 0 : 64 - __builtin_clzll(lo);
}

// v * 2^e (v > 0) rounded to `keep` significant bits, to nearest, ties to
// even: the kept bits, and the power of two of their lowest.
inline Wide roundTo(Wide v, int& e, int keep) {
  int drop = bitLength(v) - keep;
  if (drop <= 0) return v;
  Wide q = v >> drop, rest = v - (q << drop), half = Wide{1} << (drop - 1);
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  e += drop;
  return q;
}

inline Number normal(Wide v, int e) {
  v = roundTo(v, e, 64);
  int shift = 64 - bitLength(v);  // after a carry, v is 2^64 and shift -1
  if (shift > 0) v <<= shift;
  if (shift < 0) v >>= -shift;
  return {static_cast<uint64_t>(v), e - shift};
}

// A finite nonzero double as m * 2^e, m of 64 bits.
inline Number of(double a) {
  int e;
  double f = std::frexp(std::fabs(a), &e);  // f in [0.5, 1)
  return normal(static_cast<Wide>(std::ldexp(f, 53)), e - 53);
}

inline Number times(Number x, Number y) {
  return normal(Wide{x.m} * y.m, x.e + y.e);
}

// x rounded to double, to nearest, ties to even, once: to 53 bits in the
// normal range, to the multiple of 2^-1074 below it.
inline double toDouble(Number x) {
  int e = x.e;
  int keep = 53;
  if (x.e + 64 <= -1022) keep = 64 - (-1074 - x.e);  // subnormal: fewer bits
  if (keep <= 0) {
    // Below half the least subnormal, or exactly half of it: zero (even).
    // Above half (only possible for keep == 0): the least subnormal.
    if (keep == 0 && x.m > (uint64_t{1} << 63)) return std::ldexp(1.0, -1074);
    return 0.0;
  }
  Wide q = roundTo(Wide{x.m}, e, keep);
  return std::ldexp(static_cast<double>(q), e);
}

}  // namespace extended

// a * b * c multiplied left to right with a 64-bit significand, each
// product rounded to nearest with ties to even, then rounded to double: what
// the x87 unit computes from three doubles in extended precision. (The
// exponent range of extended precision holds every such product, so only
// the last rounding can overflow or give a subnormal.) A NaN operand, or a
// zero with an infinity, gives a NaN, whose bits are not the x87's.
inline double extendedProduct(double a, double b, double c) {
  bool negative = (std::signbit(a) != std::signbit(b)) != std::signbit(c);
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return a + b + c;
  bool zero = a == 0 || b == 0 || c == 0;
  bool infinite = std::isinf(a) || std::isinf(b) || std::isinf(c);
  if (zero && infinite) return std::nan("");
  double r = zero       ? 0.0
             : infinite ? HUGE_VAL
                        : extended::toDouble(extended::times(
                              extended::times(extended::of(a), extended::of(b)), extended::of(c)));
  return negative ? -r : r;
}

}  // namespace tal
