// The value class: construction, deep copy in place and into fresh storage,
// every overlap of source and destination, growth and release.
#include <gtest/gtest.h>

#include <string>

#include "runtime/memory.h"
#include "tests/unit/value_text.h"
#include "values/talobject.h"

using namespace tal;

namespace {

using valuetext::make;
using valuetext::show;
using valuetext::testHeap;

}  // namespace

TEST(Value, DefaultIsIntegerZero) {
  TalObject v;
  EXPECT_EQ(v.type, T_INTEGER);
  EXPECT_EQ(v.iVal, 0);
  EXPECT_EQ(v.size, 0);
}

TEST(Mov, ScalarsAndKindChanges) {
  TalObject a, b;
  b.setAtom(2.5);
  a.mov(testHeap(), &b);
  EXPECT_EQ(a.type, T_ATOM);
  EXPECT_EQ(a.aVal, 2.5);
  make(&a, "{1,{2,3}}");
  b.setInteger(7);
  a.mov(testHeap(), &b);  // a sequence overwritten by an integer releases its storage
  EXPECT_EQ(show(a), "7");
}

TEST(Mov, InPlaceKeepsCapacityAndSpares) {
  TalObject dst, src;
  make(&dst, "{1,2,3,4,5}");
  make(&src, "{7,8,9}");
  ASSERT_EQ(dst.actualSize, 5);
  TalObject* storage = dst.children;
  dst.mov(testHeap(), &src);
  EXPECT_EQ(show(dst), "{7,8,9}");
  EXPECT_EQ(dst.actualSize, 5);
  EXPECT_EQ(dst.children, storage);  // nothing allocated
  EXPECT_EQ(dst.children[3].iVal, 4);
  EXPECT_EQ(dst.children[4].iVal, 5);
}

TEST(Mov, GrowsToExactlyTheSourceSize) {
  TalObject dst, src;
  make(&dst, "{1,2,3}");
  make(&src, "{1,2,3,4,5}");
  dst.mov(testHeap(), &src);
  EXPECT_EQ(dst.size, 5);
  EXPECT_EQ(dst.actualSize, 5);
}

TEST(Mov, FreshStorageForScalarDestination) {
  TalObject dst, src;
  make(&src, "{}");
  dst.mov(testHeap(), &src);
  EXPECT_EQ(dst.type, T_SEQUENCE);
  EXPECT_EQ(dst.size, 0);
  EXPECT_EQ(dst.actualSize, 0);
  make(&src, "{1,{2,3}}");
  dst.setInteger(0);
  dst.mov(testHeap(), &src);
  EXPECT_EQ(show(dst), "{1,{2,3}}");
  EXPECT_EQ(dst.actualSize, 2);
  EXPECT_EQ(dst.children[1].actualSize, 2);
}

// Scalars first, then nesting, over places that hold sequences: each
// place's old storage released once, the copy as deep as the source.
TEST(Mov, ScalarsThenNestingOverNestedPlaces) {
  TalObject dst, src;
  make(&dst, "{{1},{2,{3}},4,{5}}");
  make(&src, "{6,7.5,{8,{9}},10}");
  dst.mov(testHeap(), &src);
  EXPECT_EQ(show(dst), "{6,7.5,{8,{9}},10}");
  EXPECT_EQ(dst.actualSize, 4);
  make(&src, "{1,2}");
  dst.mov(testHeap(), &src);
  EXPECT_EQ(show(dst), "{1,2}");
}

TEST(Mov, CopiesAreIndependent) {
  TalObject x, y;
  make(&y, "{1,{2,3}}");
  x.mov(testHeap(), &y);
  x.children[1].children[0].iVal = 99;
  EXPECT_EQ(show(y), "{1,{2,3}}");
  y.children[1].children[1].iVal = 42;
  EXPECT_EQ(show(x), "{1,{99,3}}");
}

TEST(Mov, Overlaps) {
  TalObject x;
  make(&x, "{1,{2,3}}");
  x.mov(testHeap(), &x);  // itself: unchanged
  EXPECT_EQ(show(x), "{1,{2,3}}");
  x.mov(testHeap(), &x.children[1]);  // its own element
  EXPECT_EQ(show(x), "{2,3}");
  make(&x, "{1,2}");
  x.children[1].mov(testHeap(), &x);  // an element receives its container
  EXPECT_EQ(show(x), "{1,{1,2}}");
  make(&x, "{{5,{6}},7}");
  x.children[0].children[1].mov(testHeap(), &x);  // deeper
  EXPECT_EQ(show(x), "{{5,{{5,{6}},7}},7}");
  x.children[0].mov(testHeap(), &x.children[0].children[1]);  // an element receives its own element
  EXPECT_EQ(show(x), "{{{5,{6}},7},7}");
}

TEST(Storage, GrowKeepsElementsAndZeroesNewPlaces) {
  TalObject v;
  make(&v, "{1,{2}}");
  v.growStorage(testHeap(), 3);
  EXPECT_EQ(v.actualSize, 3);
  EXPECT_EQ(v.size, 2);  // the caller sets size
  EXPECT_EQ(show(v.children[0]), "1");
  EXPECT_EQ(show(v.children[1]), "{2}");
  EXPECT_EQ(v.children[2].type, T_INTEGER);
  EXPECT_EQ(v.children[2].iVal, 0);
}

// Spare places are part of the storage: a nested value left in one is freed
// with it, also when prepend's shift (fastmov: elements move without a copy)
// moves an element over it. The allocator's count of bytes in use comes back
// to where it was: nothing leaked, nothing freed twice.
TEST(Storage, ReleaseFreesEveryBlockSparePlacesIncluded) {
  size_t before = testHeap().inUse();
  {
    TalObject v, shorter;
    make(&v, "{1,{2,{3}}}");
    make(&shorter, "{9}");
    v.mov(testHeap(), &shorter);
    EXPECT_EQ(v.children[1].type, T_SEQUENCE);  // the spare place keeps its value
    EXPECT_GT(testHeap().inUse(), before);
    TalObject zero;
    v.prepend(testHeap(), &zero);  // {0, 9}: the shift moves 9 over the spare place
    EXPECT_EQ(show(v), "{0,9}");
    v.setInteger(0);
    EXPECT_EQ(v.type, T_INTEGER);
  }
  EXPECT_EQ(testHeap().inUse(), before);
}

TEST(Conversion, AtomToIntegerIsDefinedEverywhere) {
  struct Case {
    double in;
    int32_t out;
  } cases[] = {{5.9, 5},
               {-5.9, -5},
               {2147483647.9, 2147483647},
               {-2147483648.9, INT32_MIN},
               {2147483648.0, INT32_MIN},
               {-2147483649.0, INT32_MIN},
               {1e300, INT32_MIN},
               {__builtin_nan(""), INT32_MIN},
               {-__builtin_inf(), INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(atomToInt(c.in), c.out) << c.in;
}
