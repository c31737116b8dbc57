// Sine and cosine come from the x87 unit on the extended-precision argument.
// Its argument reduction uses a 66-bit pi, so near a multiple of pi the result
// differs from the correctly rounded one in the fifth digit.
#include <gtest/gtest.h>

#include <cmath>

#include "values/talobject.h"

using namespace tal;

TEST(Math, SineAndCosineOfTheFloatingPointUnit) {
#if defined(__x86_64__) || defined(__i386__)
  const double pi = std::acos(-1.0);
  TalObject x;
  x.setAtom(pi);
  x.Sin();
  EXPECT_EQ(x.aVal, 1.2246063538223773e-16);  // correctly rounded: 1.2246467991473532e-16
  x.setAtom(pi / 2);
  x.Cos();
  EXPECT_EQ(x.aVal, 6.1230317691118863e-17);  // correctly rounded: 6.123233995736766e-17
#else
  GTEST_SKIP() << "no x87 unit";
#endif
}
