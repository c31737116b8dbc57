// Division by a precomputed reciprocal agrees with truncating division for
// every sign and at the ends of the 32-bit range.
#include "values/divisor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

using tal::InvariantDivisor;

namespace {

// Truncating division in 64 bits, wrapped to 32 (-2147483648 / -1).
int32_t refQuotient(int32_t a, int32_t d) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(a) / d));
}
int32_t refRemainder(int32_t a, int32_t d) {
  return static_cast<int32_t>(static_cast<int64_t>(a) % d);
}

void check(int32_t a, int32_t d) {
  InvariantDivisor div(d);
  ASSERT_EQ(div.quotient(a), refQuotient(a, d)) << a << " / " << d;
  ASSERT_EQ(div.remainder(a), refRemainder(a, d)) << a << " rem " << d;
}

}  // namespace

TEST(InvariantDivisor, EdgesOfTheRange) {
  const int32_t values[] = {0,         1,
                            -1,        2,
                            -2,        3,
                            7,         -7,
                            1000,      1009,
                            -1009,     65535,
                            65536,     -65536,
                            INT32_MAX, INT32_MAX - 1,
                            INT32_MIN, INT32_MIN + 1};
  for (int32_t d : values) {
    if (d == 0) continue;
    for (int32_t a : values) check(a, d);
  }
}

TEST(InvariantDivisor, RandomPairs) {
  std::mt19937 gen(12345);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> small(-3000, 3000);
  for (int i = 0; i < 200000; ++i) {
    int32_t d = i % 2 ? any(gen) : small(gen);
    if (d == 0) continue;
    check(any(gen), d);
  }
}
