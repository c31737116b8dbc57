#include <gtest/gtest.h>

#include "values/talobject.h"

using namespace tal;

TEST(Value, DefaultIsIntegerZero) {
  TalObject v;
  EXPECT_EQ(v.type, T_INTEGER);
  EXPECT_EQ(v.iVal, 0);
  EXPECT_EQ(v.size, 0);
}
