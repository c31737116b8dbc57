// The value class: construction, deep copy in place and into fresh storage,
// every overlap of source and destination, growth and release.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/value_text.h"
#include "values/talobject.h"

using namespace tal;

namespace {

using valuetext::make;
using valuetext::show;

// Sequences made from text have exactly their size as capacity.
void makeExact(TalObject* v, const char* text) {
  make(v, text);
}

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
  a.mov(&b);
  EXPECT_EQ(a.type, T_ATOM);
  EXPECT_EQ(a.aVal, 2.5);
  make(&a, "{1,{2,3}}");
  b.setInteger(7);
  a.mov(&b);  // a sequence overwritten by an integer releases its storage
  EXPECT_EQ(show(a), "7");
}

TEST(Mov, InPlaceKeepsCapacityAndSpares) {
  TalObject dst, src;
  makeExact(&dst, "{1,2,3,4,5}");
  makeExact(&src, "{7,8,9}");
  TalObject* storage = dst.children;
  dst.mov(&src);
  EXPECT_EQ(show(dst), "{7,8,9}");
  EXPECT_EQ(dst.actualSize, 5);
  EXPECT_EQ(dst.children, storage);  // nothing allocated
  EXPECT_EQ(dst.children[3].iVal, 4);
  EXPECT_EQ(dst.children[4].iVal, 5);
}

TEST(Mov, GrowsToExactlyTheSourceSize) {
  TalObject dst, src;
  makeExact(&dst, "{1,2,3}");
  makeExact(&src, "{1,2,3,4,5}");
  dst.mov(&src);
  EXPECT_EQ(dst.size, 5);
  EXPECT_EQ(dst.actualSize, 5);
}

TEST(Mov, FreshStorageForScalarDestination) {
  TalObject dst, src;
  makeExact(&src, "{}");
  dst.mov(&src);
  EXPECT_EQ(dst.type, T_SEQUENCE);
  EXPECT_EQ(dst.size, 0);
  EXPECT_EQ(dst.actualSize, 0);
  makeExact(&src, "{1,{2,3}}");
  dst.setInteger(0);
  dst.mov(&src);
  EXPECT_EQ(show(dst), "{1,{2,3}}");
  EXPECT_EQ(dst.actualSize, 2);
  EXPECT_EQ(dst.children[1].actualSize, 2);
}

TEST(Mov, CopiesAreIndependent) {
  TalObject x, y;
  make(&y, "{1,{2,3}}");
  x.mov(&y);
  x.children[1].children[0].iVal = 99;
  EXPECT_EQ(show(y), "{1,{2,3}}");
  y.children[1].children[1].iVal = 42;
  EXPECT_EQ(show(x), "{1,{99,3}}");
}

TEST(Mov, Overlaps) {
  TalObject x;
  make(&x, "{1,{2,3}}");
  x.mov(&x);  // itself: unchanged
  EXPECT_EQ(show(x), "{1,{2,3}}");
  x.mov(&x.children[1]);  // its own element
  EXPECT_EQ(show(x), "{2,3}");
  make(&x, "{1,2}");
  x.children[1].mov(&x);  // an element receives its container
  EXPECT_EQ(show(x), "{1,{1,2}}");
  make(&x, "{{5,{6}},7}");
  x.children[0].children[1].mov(&x);  // deeper
  EXPECT_EQ(show(x), "{{5,{{5,{6}},7}},7}");
  x.children[0].mov(&x.children[0].children[1]);  // an element receives its own element
  EXPECT_EQ(show(x), "{{{5,{6}},7},7}");
}

TEST(Storage, GrowKeepsElementsAndZeroesNewPlaces) {
  TalObject v;
  makeExact(&v, "{1,{2}}");
  v.growStorage(3);
  EXPECT_EQ(v.actualSize, 3);
  EXPECT_EQ(v.size, 2);  // the caller sets size
  EXPECT_EQ(show(v.children[0]), "1");
  EXPECT_EQ(show(v.children[1]), "{2}");
  EXPECT_EQ(v.children[2].type, T_INTEGER);
  EXPECT_EQ(v.children[2].iVal, 0);
}

TEST(Storage, ReleaseFreesSparePlacesToo) {
  // Under the leak checker, a nested sequence left in a spare place must be
  // freed with the storage.
  TalObject v, shorter;
  makeExact(&v, "{1,{2,{3}}}");
  makeExact(&shorter, "{9}");
  v.mov(&shorter);
  EXPECT_EQ(v.children[1].type, T_SEQUENCE);  // spare place keeps its value
  v.setInteger(0);
  EXPECT_EQ(v.type, T_INTEGER);
}

TEST(Storage, FastmovSharesWithoutCopying) {
  TalObject a, b;
  make(&a, "{1,2}");
  b.fastmov(&a);
  EXPECT_EQ(b.children, a.children);
  a.type = T_INTEGER;  // leave exactly one owner
  EXPECT_EQ(show(b), "{1,2}");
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
