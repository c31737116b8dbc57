// The random-number generator reproduces its documented sequence exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "values/extended.h"
#include "values/talobject.h"

using namespace tal;

TEST(Random, WorkedExampleFromTheInitialState) {
  Heap heap;
  double IX = kRandomSeed;
  EXPECT_EQ(IX, 2000000000.0);
  TalObject d, range;
  range.setInteger(100);
  const double states[] = {1585957156, 614894328, 837661332, 1818700839, 1770253322};
  const int32_t results[] = {74, 29, 40, 85, 83};
  for (int i = 0; i < 5; ++i) {
    d.rand(heap, IX, &range);
    EXPECT_EQ(IX, states[i]);
    EXPECT_EQ(d.iVal, results[i]);
  }
}

TEST(Random, StepMatchesTheSplitComputation) {
  // The multiply-with-carry split of the original generator, step by step,
  // agrees with the 64-bit form over many states.
  double ix = 2000000000.0;
  double IX = ix;
  for (int i = 0; i < 100000; ++i) {
    double ixh = static_cast<double>(static_cast<int64_t>(ix * 1.52587890625e-05));
    double ixa = (ix - ixh * 65536) * 16807;
    double lftl = static_cast<double>(static_cast<int64_t>(ixa * 1.52587890625e-05));
    double ifh = ixh * 16807 + lftl;
    double q = static_cast<double>(static_cast<int64_t>(ifh * 3.0517578125e-05));
    ix = ((ixa - lftl * 65536) - 2147483647) + (ifh - q * 32768) * 65536 + q;
    if (ix < 0) ix += 2147483647;
    myrandom(IX);
    ASSERT_EQ(IX, ix) << "step " << i;
  }
}

// The scaling of a step, y = IX * 4.656612875245797e-10 * range, is formed
// with a 64-bit significand on every host. For these states (the first six
// from the initial one) and ranges, a wider product (the 128-bit long double
// of AArch64 and s390x) rounds to another double.
TEST(Random, ScalingRoundsAsTheX87UnitOnEveryHost) {
  struct Case {
    double ix, range, y;
  } cases[] = {
      {1585957156, -459530591, -0x1.43a67e42aa56p+28},    // exactly: -0x1.43a67e42aa561p+28
      {614894328, -1258739192, -0x1.57b8a80248506p+28},   // exactly: -0x1.57b8a80248505p+28
      {837661332, 766048956, 0x1.1cf7a9023c64ep+28},      // exactly: 0x1.1cf7a9023c64fp+28
      {1818700839, 1138766140, 0x1.cbdefae383dbp+29},     // exactly: 0x1.cbdefae383dafp+29
      {1770253322, -1158600202, -0x1.c76ac0e39f0ecp+29},  // exactly: -0x1.c76ac0e39f0edp+29
      {1409137316, 1213552188, 0x1.7bb5c0834158ep+29},    // exactly: 0x1.7bb5c0834158fp+29
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extendedProduct(c.ix, 4.656612875245797e-10, c.range), c.y) << c.ix << " " << c.range;
  }
}

// Where long double is the x87's extended precision, extendedProduct is its
// product bit for bit: the random step's operands, and doubles of every
// magnitude (subnormal, overflowing and zero results included), zeros,
// infinities and NaNs (any NaN for a NaN).
TEST(Random, ExtendedProductIsTheX87Product) {
  if (std::numeric_limits<long double>::digits != 64)
    GTEST_SKIP() << "long double is not the x87's format here";
  std::mt19937_64 g(24);
  auto bits = [](double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
  };
  auto anyFinite = [&g] {
    for (;;) {
      uint64_t u = g();
      double d;
      std::memcpy(&d, &u, sizeof d);
      if (std::isfinite(d)) return d;
    }
  };
  auto near = [&g](int spread) {  // a random significand, exponent within +-spread
    int e = static_cast<int>(g() % static_cast<uint64_t>(2 * spread + 1)) - spread;
    double f = static_cast<double>(g() >> 11) * 0x1p-53;
    return std::ldexp(g() & 1 ? -f : f, e);
  };
  double ix = 2000000000.0;
  for (int i = 0; i < 300000; ++i) {
    double a, b, c;
    switch (i % 3) {
      case 0:
        ix = static_cast<double>(static_cast<int64_t>(ix) * 16807 % 2147483647);
        a = ix, b = 4.656612875245797e-10,
        c = static_cast<double>(static_cast<int64_t>(g() % 4294967296) - 2147483648);
        break;
      case 1:
        a = anyFinite(), b = anyFinite(), c = anyFinite();
        break;
      default:
        a = near(400), b = near(400), c = near(400);
        break;
    }
    if (i % 101 == 0) {  // a zero, an infinity or a NaN in one place or two
      const double special[] = {0.0, -0.0, HUGE_VAL, -HUGE_VAL, std::nan("")};
      double* place[] = {&a, &b, &c};
      *place[g() % 3] = special[g() % 5];
      if (i % 2 == 0) *place[g() % 3] = special[g() % 5];
    }
    double x87 = static_cast<double>(static_cast<long double>(a) * static_cast<long double>(b) *
                                     static_cast<long double>(c));
    double ours = extendedProduct(a, b, c);
    if (std::isnan(x87)) {
      ASSERT_TRUE(std::isnan(ours)) << std::hexfloat << a << " * " << b << " * " << c;
      continue;
    }
    ASSERT_EQ(bits(ours), bits(x87)) << std::hexfloat << a << " * " << b << " * " << c;
  }
}
