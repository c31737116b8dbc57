// Sequence operations and rand where capacity and storage are the point:
// spare places are used before any growth, growth goes to exactly the new
// size, capacity never shrinks while a value stays a sequence, and nothing is
// lost or leaked (these run under the leak checker in the sanitizer build).
// The values themselves are covered by the program tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/memory.h"
#include "runtime/output.h"
#include "runtime/stop.h"
#include "tests/unit/stop_capture.h"
#include "tests/unit/value_text.h"
#include "values/talobject.h"

using namespace tal;

namespace {

using valuetext::make;
using valuetext::show;
using valuetext::testHeap;

// A sequence holding `now`, in storage left by `before` (so with before's
// capacity and its values, nested ones included, in the spare places).
void makeWithSpares(TalObject* v, const char* before, const char* now) {
  make(v, before);
  TalObject tmp;
  make(&tmp, now);
  v->mov(testHeap(), &tmp);
}

using AddOp = void (TalObject::*)(Heap&, const TalObject*);

}  // namespace

TEST(SequenceCapacity, AppendFillsSparePlacesThenGrowsToExactlyTheNewSize) {
  TalObject x, e;
  makeWithSpares(&x, "{1,2,3,4}", "{7,8}");
  ASSERT_EQ(x.actualSize, 4);
  TalObject* storage = x.children;
  e.setInteger(5);
  x.append(testHeap(), &e);
  x.append(testHeap(), &e);
  EXPECT_EQ(x.size, 4);
  EXPECT_EQ(x.actualSize, 4);
  EXPECT_EQ(x.children, storage);  // no growth for the first two
  x.append(testHeap(), &e);
  EXPECT_EQ(x.size, 5);
  EXPECT_EQ(x.actualSize, 5);
  EXPECT_EQ(show(x), "{7,8,5,5,5}");
}

// A sequence that grows one element at a time has its block enlarged by half
// again: 10^5 appends take few enlargements (O(n) moves in all), the
// capacity stays exact, and the count holds the block by the fixed rule.
TEST(SequenceCapacity, StepByStepGrowthEnlargesTheBlockByHalf) {
  size_t base = testHeap().inUse();
  {
    TalObject x, e;
    x.makeSequence(testHeap(), 0);
    e.setInteger(1);
    int enlargements = 0;
    int32_t room = x.room;
    for (int i = 0; i < 100000; ++i) {
      x.append(testHeap(), &e);
      if (x.room != room) ++enlargements;
      room = x.room;
    }
    EXPECT_EQ(x.size, 100000);
    EXPECT_EQ(x.actualSize, 100000);
    EXPECT_GE(x.room, 100000);
    EXPECT_LT(enlargements, 40);
    EXPECT_EQ(testHeap().inUse() - base, blockCharge(storageBytes(x.room)));
  }
  EXPECT_EQ(testHeap().inUse(), base);
}

TEST(SequenceCapacity, AddingGrowsOnlyWhenNeededAndThenExactly) {
  struct Case {
    const char* name;
    AddOp op;
    const char* before;  // the storage's former contents (capacity), or null
    const char* dest;
    const char* operand;
    const char* result;
    int32_t capacity;
  } cases[] = {
      {"append full", &TalObject::append, nullptr, "{1,2}", "{3}", "{1,2,{3}}", 3},
      {"prepend full", &TalObject::prepend, nullptr, "{1,2}", "0", "{0,1,2}", 3},
      {"concen full", &TalObject::concen, nullptr, "{1,2}", "{3,4,5}", "{1,2,3,4,5}", 5},
      {"concen scalar full", &TalObject::concen, nullptr, "{1,2}", "3", "{1,2,3}", 3},
      {"concen empty", &TalObject::concen, nullptr, "{1,2}", "{}", "{1,2}", 2},
      {"prepend spare", &TalObject::prepend, "{0,0,0,0}", "{1,2}", "0", "{0,1,2}", 4},
      {"concen spare", &TalObject::concen, "{0,0,0,0,0,0}", "{1,2}", "{3,4}", "{1,2,3,4}", 6},
      {"concen partly spare", &TalObject::concen, "{0,0,0}", "{1,2}", "{3,4}", "{1,2,3,4}", 4},
      {"append to integer", &TalObject::append, nullptr, "7", "{5}", "{7,{5}}", 2},
      {"prepend to atom", &TalObject::prepend, nullptr, "2.5", "5", "{5,2.5}", 2},
      {"concen two scalars", &TalObject::concen, nullptr, "7", "5", "{7,5}", 2},
      {"concen onto integer", &TalObject::concen, nullptr, "7", "{1,{2}}", "{7,1,{2}}", 3},
      {"concen empty onto integer", &TalObject::concen, nullptr, "7", "{}", "{7}", 1},
  };
  for (const Case& c : cases) {
    TalObject x, obj;
    if (c.before)
      makeWithSpares(&x, c.before, c.dest);
    else
      make(&x, c.dest);
    TalObject* storage = x.isSequence() ? x.children : nullptr;
    bool fits = c.before && c.capacity == x.actualSize;
    make(&obj, c.operand);
    (x.*c.op)(testHeap(), &obj);
    EXPECT_EQ(show(x), c.result) << c.name;
    EXPECT_EQ(x.actualSize, c.capacity) << c.name;
    if (fits) {
      EXPECT_EQ(x.children, storage) << c.name;  // nothing allocated
    }
  }
}

TEST(SequenceCapacity, OperandIsTheDestinationItself) {
  TalObject x;
  make(&x, "{1,2}");
  x.append(testHeap(), &x);
  EXPECT_EQ(show(x), "{1,2,{1,2}}");
  EXPECT_EQ(x.actualSize, 3);
  EXPECT_EQ(x.children[2].actualSize, 2);
  // Itself fits in the spare places: no growth, the copy lands there.
  makeWithSpares(&x, "{0,{9},0,{8,7}}", "{1,{2}}");
  TalObject* storage = x.children;
  x.concen(testHeap(), &x);
  EXPECT_EQ(show(x), "{1,{2},1,{2}}");
  EXPECT_EQ(x.actualSize, 4);
  EXPECT_EQ(x.children, storage);
  make(&x, "{{1},2}");
  x.prepend(testHeap(), &x);
  EXPECT_EQ(show(x), "{{{1},2},{1},2}");
  EXPECT_EQ(x.actualSize, 3);
}

TEST(SequenceStorage, PrependShiftsElementsWithoutCopyingNestedStorage) {
  TalObject x, zero;
  make(&x, "{{1,2},{3}}");
  TalObject* first = x.children[0].children;
  TalObject* second = x.children[1].children;
  x.prepend(testHeap(), &zero);
  EXPECT_EQ(show(x), "{0,{1,2},{3}}");
  EXPECT_EQ(x.children[1].children, first);
  EXPECT_EQ(x.children[2].children, second);
}

TEST(SequenceStorage, PrependOverLeftoverNestedStorage) {
  // The spare place the last element moves into still holds {3,4}; it must
  // be released, not overwritten (the leak checker sees it otherwise).
  TalObject x, obj;
  makeWithSpares(&x, "{1,2,{3,4}}", "{1,2}");
  ASSERT_TRUE(x.children[2].isSequence());
  obj.setInteger(0);
  x.prepend(testHeap(), &obj);
  EXPECT_EQ(show(x), "{0,1,2}");
  EXPECT_EQ(x.actualSize, 3);
  // Only the place the shift reaches is cleared: a later spare keeps its value.
  makeWithSpares(&x, "{1,{2},{3}}", "{1}");
  x.prepend(testHeap(), &obj);
  EXPECT_EQ(show(x), "{0,1}");
  EXPECT_EQ(x.actualSize, 3);
  EXPECT_EQ(show(x.children[2]), "{3}");
  // An empty sequence whose place 0 holds leftover storage.
  makeWithSpares(&x, "{{1,2}}", "{}");
  make(&obj, "{9}");
  x.prepend(testHeap(), &obj);
  EXPECT_EQ(show(x), "{{9}}");
  EXPECT_EQ(x.actualSize, 1);
}

TEST(SequenceStorage, AppendAndConcenOverLeftoverNestedStorage) {
  TalObject x, obj;
  makeWithSpares(&x, "{1,{2,3},{4,{5}}}", "{1}");
  obj.setInteger(6);
  x.append(testHeap(), &obj);  // over {2,3}
  make(&obj, "{7}");
  x.concen(testHeap(), &obj);  // over {4,{5}}
  EXPECT_EQ(show(x), "{1,6,7}");
  EXPECT_EQ(x.actualSize, 3);
}

TEST(SequenceStorage, RepeatGivesExactlyTheCount) {
  TalObject x, n;
  makeWithSpares(&x, "{1,2,3,4,5}", "{1,{2}}");
  n.setInteger(3);
  x.repeat(testHeap(), &n);
  EXPECT_EQ(show(x), "{{1,{2}},{1,{2}},{1,{2}}}");
  EXPECT_EQ(x.actualSize, 3);  // new storage: the old capacity 5 is gone
  EXPECT_EQ(x.children[0].actualSize, 2);
  EXPECT_NE(x.children[0].children, x.children[1].children);  // own copies
  EXPECT_NE(x.children[0].children[1].children, x.children[2].children[1].children);
  n.setInteger(0);
  x.repeat(testHeap(), &n);
  EXPECT_EQ(x.type, T_SEQUENCE);
  EXPECT_EQ(x.size, 0);
  EXPECT_EQ(x.actualSize, 0);
  x.setInteger(7);
  n.setAtom(4.9);
  x.repeat(testHeap(), &n);
  EXPECT_EQ(show(x), "{7,7,7,7}");
  EXPECT_EQ(x.actualSize, 4);
}

TEST(SequenceStorage, MovlenReleasesAndIgnoresAStaleSize) {
  TalObject x, y;
  make(&x, "{1,{2,3},{4}}");
  make(&y, "{5,{6}}");
  y.movlen(&x);
  EXPECT_EQ(y.type, T_INTEGER);
  EXPECT_EQ(y.iVal, 3);
  x.movlen(&x);
  EXPECT_EQ(x.type, T_INTEGER);
  EXPECT_EQ(x.iVal, 3);
  // A sequence turned into an integer keeps its old size field; its length
  // is still 0.
  make(&x, "{1,2,3}");
  x.setInteger(4);
  ASSERT_EQ(x.size, 3);
  y.movlen(&x);
  EXPECT_EQ(y.iVal, 0);
}

TEST(SequenceStorage, MovdiAndMovsiNeverChangeCapacity) {
  TalObject x, v, k;
  makeWithSpares(&x, "{0,0,0,0,0}", "{1,2,3}");
  TalObject* storage = x.children;
  make(&v, "{9,{8}}");
  k.setAtom(2.75);
  x.movdi(testHeap(), &k, &v);
  EXPECT_EQ(show(x), "{1,{9,{8}},3}");
  EXPECT_EQ(x.size, 3);
  EXPECT_EQ(x.actualSize, 5);
  EXPECT_EQ(x.children, storage);
  // A sequence destination receives the element in its own storage.
  TalObject y;
  makeWithSpares(&y, "{0,0,0,0}", "{5}");
  storage = y.children;
  k.setInteger(2);
  y.movsi(testHeap(), &k, &x);
  EXPECT_EQ(show(y), "{9,{8}}");
  EXPECT_EQ(y.actualSize, 4);
  EXPECT_EQ(y.children, storage);
  // Reading its own element: x keeps its storage and capacity 5.
  x.movsi(testHeap(), &k, &x);
  EXPECT_EQ(show(x), "{9,{8}}");
  EXPECT_EQ(x.actualSize, 5);
}

TEST(RandStorage, SequenceRangeTakesItsShapeInTheDestinationsStorage) {
  double IX = kRandomSeed;
  TalObject d, range;
  make(&range, "{6,{2,10}}");
  auto inRange = [](const TalObject& v, int32_t n) {
    return v.type == T_INTEGER && v.iVal >= 1 && v.iVal <= n;
  };
  auto checkShape = [&](const TalObject& v) {
    ASSERT_EQ(v.type, T_SEQUENCE);
    ASSERT_EQ(v.size, 2);
    EXPECT_TRUE(inRange(v.children[0], 6));
    ASSERT_EQ(v.children[1].type, T_SEQUENCE);
    ASSERT_EQ(v.children[1].size, 2);
    EXPECT_TRUE(inRange(v.children[1].children[0], 2));
    EXPECT_TRUE(inRange(v.children[1].children[1], 10));
  };
  // Capacity 5 stays 5; the nested element {1,2} becomes an integer and is
  // released, the integer 3 becomes a sequence of exactly 2.
  make(&d, "{{1,2},3,4,5,{6}}");
  TalObject* storage = d.children;
  d.rand(testHeap(), IX, &range);
  checkShape(d);
  EXPECT_EQ(d.actualSize, 5);
  EXPECT_EQ(d.children, storage);
  EXPECT_EQ(d.children[1].actualSize, 2);
  // A scalar destination gets storage of exactly the range's size; a smaller
  // one grows to exactly that size.
  d.setInteger(0);
  d.rand(testHeap(), IX, &range);
  checkShape(d);
  EXPECT_EQ(d.actualSize, 2);
  make(&d, "{0}");
  d.rand(testHeap(), IX, &range);
  checkShape(d);
  EXPECT_EQ(d.actualSize, 2);
  // The range is the destination itself.
  make(&d, "{6,{2,10}}");
  d.rand(testHeap(), IX, &d);
  checkShape(d);
  // A scalar range releases a sequence destination.
  range.setInteger(3);
  d.rand(testHeap(), IX, &range);
  EXPECT_TRUE(inRange(d, 3));
}

TEST(SequenceStorage, FailedEnlargementOfAppendHasItsOwnMessage) {
  TalObject x, obj;
  x.makeSequence(testHeap(), 1000);
  obj.setInteger(1);
  testHeap().setLimit(testHeap().inUse());  // no byte more
  Stop append = stopcapture::stopOf([&] { x.append(testHeap(), &obj); });
  Stop concen = stopcapture::stopOf([&] { x.concen(testHeap(), &obj); });  // the same enlargement
  testHeap().setLimit(SIZE_MAX);
  EXPECT_EQ(append.kind, StopKind::Fault);
  EXPECT_STREQ(append.printed, "newElements == 0 1001 1000\n");
  EXPECT_EQ(concen.kind, StopKind::OutOfMemory);
  EXPECT_STREQ(concen.printed, "");
  EXPECT_EQ(x.size, 1000);  // the failed operations left the value as it was
  EXPECT_EQ(x.actualSize, 1000);
}

// mov's overlap test looks among the elements only, at every depth: a
// pointer into a spare place, or below one, is not part of the value (no
// operand ever points there), so much spare room costs nothing to walk. The
// copies that overlap still come out exact with spare room around them.
TEST(SequenceStorage, OverlapIsLookedForAmongElementsOnly) {
  TalObject x;
  makeWithSpares(&x, "{0,{5,{6,6,6}},0,{7}}", "{1,{2,{3}}}");
  ASSERT_EQ(x.actualSize, 4);
  ASSERT_EQ(x.children[1].children[1].actualSize, 3);
  EXPECT_TRUE(treeContains(&x, &x));
  EXPECT_TRUE(treeContains(&x, x.children + 1));
  EXPECT_TRUE(treeContains(&x, x.children[1].children[1].children));
  EXPECT_FALSE(treeContains(&x, x.children + 3));                          // a spare place
  EXPECT_FALSE(treeContains(&x, x.children[3].children));                  // below one
  EXPECT_FALSE(treeContains(&x, x.children[1].children[1].children + 2));  // a nested spare place
  // Into its own element, whose storage has spare room, and back out.
  TalObject k;
  k.setInteger(2);
  x.movdi(testHeap(), &k, &x);
  EXPECT_EQ(show(x), "{1,{1,{2,{3}}}}");
  EXPECT_EQ(x.actualSize, 4);
  x.movsi(testHeap(), &k, &x);
  EXPECT_EQ(show(x), "{1,{2,{3}}}");
  EXPECT_EQ(x.actualSize, 4);
}
