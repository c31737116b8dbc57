// The random-number generator reproduces its documented sequence exactly.
#include <gtest/gtest.h>

#include "values/talobject.h"

using namespace tal;

TEST(Random, WorkedExampleFromTheInitialState) {
  double IX = kRandomSeed;
  EXPECT_EQ(IX, 2000000000.0);
  TalObject d, range;
  range.setInteger(100);
  const double states[] = {1585957156, 614894328, 837661332, 1818700839, 1770253322};
  const int32_t results[] = {74, 29, 40, 85, 83};
  for (int i = 0; i < 5; ++i) {
    d.rand(IX, &range);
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
