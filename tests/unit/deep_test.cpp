// Values nested a million levels deep: every walk over a value (the reader,
// copy, release, print, compare, element-wise arithmetic and logic, math,
// rand, kind tests) keeps its own stack, so none of them reaches the C++
// stack's limit. These run on the test's main thread with the default stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/loader.h"
#include "machine/instruct.h"
#include "runtime/memory.h"
#include "runtime/output.h"
#include "tests/unit/stop_capture.h"
#include "values/compare.h"

using namespace tal;

namespace {

constexpr int32_t kDepth = 1000000;

// The machine the values print through, and whose heap holds them.
Machine machine;

// {{{...{leaf}...}}}, depth levels of one-element sequences, read by the
// loader from its encoding: tag 08, count 01 01, repeated.
void readDeep(TalObject* v, int32_t depth, uint8_t leaf) {
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(depth) * 3 + 2);
  for (int32_t i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0x08, 0x01, 0x01});
  bytes.insert(bytes.end(), {0x01, leaf});
  Reader r(bytes.data(), bytes.size());
  readValue(r, machine.heap, v);
  ASSERT_EQ(r.remaining(), 0u);
}

// The innermost value and the number of levels above it, walked iteratively.
const TalObject* innermost(const TalObject* v, int32_t* depth) {
  *depth = 0;
  while (v->isSequence() && v->size == 1) {
    v = v->children;
    ++*depth;
  }
  return v;
}

class DeepValue : public ::testing::Test {
 protected:
  void SetUp() override {
    base = machine.heap.inUse();
    readDeep(&deep, kDepth, 'A');
  }
  void TearDown() override {
    deep.setInteger(0);
    EXPECT_EQ(machine.heap.inUse(), base);
  }
  size_t base = 0;
  TalObject deep;
};

}  // namespace

TEST_F(DeepValue, CopyCompareAndRelease) {
  int32_t d;
  EXPECT_EQ(innermost(&deep, &d)->iVal, 'A');
  EXPECT_EQ(d, kDepth);
  {
    TalObject copy;
    copy.mov(machine.heap, &deep);
    EXPECT_EQ(compareValues(&deep, &copy), 0);
    EXPECT_EQ(innermost(&copy, &d)->iVal, 'A');
    EXPECT_EQ(d, kDepth);
    copy.children->children->setInteger(5);  // now shallower: {{5}}
    EXPECT_EQ(compareValues(&copy, &deep), -1);
    copy.mov(machine.heap, &deep);  // into its own storage again
    EXPECT_EQ(compareValues(&deep, &copy), 0);
  }  // the destructor releases the copy
  // A copy of a value that lies inside the destination: deep becomes its
  // own element, one level shallower.
  deep.mov(machine.heap, deep.children);
  EXPECT_EQ(innermost(&deep, &d)->iVal, 'A');
  EXPECT_EQ(d, kDepth - 1);
}

TEST_F(DeepValue, AppendToItself) {
  deep.append(machine.heap, &deep);  // {inner, copy of the whole}
  ASSERT_EQ(deep.size, 2);
  int32_t d;
  EXPECT_EQ(innermost(deep.children + 1, &d)->iVal, 'A');
  EXPECT_EQ(d, kDepth);
  stopcapture::OutputCapture capture(machine);
  printValue(machine, &deep);
  std::string printed = capture.take();
  EXPECT_EQ(printed, "AA\n");
}

TEST_F(DeepValue, ElementWiseOperationsReachTheLeaf) {
  TalObject one;
  one.setInteger(1);
  deep.add(&one);
  int32_t d;
  EXPECT_EQ(innermost(&deep, &d)->iVal, 'B');
  {
    TalObject copy(machine.heap, &deep);
    deep.add(&copy);  // pairwise all the way down
    EXPECT_EQ(innermost(&deep, &d)->iVal, 2 * 'B');
  }
  deep.not_();
  EXPECT_EQ(innermost(&deep, &d)->iVal, 0);
  deep.not_();
  deep.Sqrt();
  const TalObject* leaf = innermost(&deep, &d);
  EXPECT_EQ(leaf->type, T_ATOM);
  EXPECT_EQ(leaf->aVal, 1.0);
  EXPECT_EQ(d, kDepth);
}

TEST_F(DeepValue, RandTakesTheShape) {
  TalObject r;
  double IX = kRandomSeed;
  r.rand(machine.heap, IX, &deep);
  int32_t d;
  const TalObject* leaf = innermost(&r, &d);
  EXPECT_EQ(d, kDepth);
  EXPECT_GE(leaf->iVal, 1);
  EXPECT_LE(leaf->iVal, 'A');
}

TEST_F(DeepValue, KindTestsAndPrint) {
  EXPECT_EQ(TalObject::issequence(&deep), 1);
  EXPECT_EQ(TalObject::isinteger(&deep), 0);
  stopcapture::OutputCapture capture(machine);
  printValue(machine, &deep);
  std::string printed = capture.take();
  EXPECT_EQ(printed, "A\n");
}
