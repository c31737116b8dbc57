// The kind analysis on small programs: what it knows at labels, loop heads
// and after calls, what it leaves open, and that it is sound: every program
// test, run by the interpreter, stays inside the shapes it gives.
#include "engine/kindflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "machine/image.h"
#include "machine/instruct.h"
#include "machine/vars.h"
#include "stop_capture.h"
#include "tools/text/assembler.h"

namespace tal {
namespace {

using kinds::KindFlow;
using kinds::Shape;

const Shape kInt = Shape::scalar(kinds::kInteger);
const Shape kAtom = Shape::scalar(kinds::kAtom);
const Shape kNum = Shape::scalar(kinds::kScalar);
Shape seqOf(Shape e) {
  return Shape::sequenceOf(e);
}

class KindFlowTest : public ::testing::Test {
 protected:
  void TearDown() override { flow_.reset(); }

  void load(const std::string& text, kinds::Limits limits = {}) {
    flow_.reset();
    text::AssembleResult a = text::assemble(text, "test");
    std::string messages;
    for (const auto& d : a.diagnostics) messages += d.str() + "\n";
    ASSERT_TRUE(a.ok) << messages;
    loadProgram(machine_, a.bytes.data(), a.bytes.size());
    flow_ = std::make_unique<KindFlow>(machine_.routines, machine_.nroutines, machine_.vars, machine_.nvars,
                                       limits);
  }
  // Variable v (numbered from 1) before instruction i (from 1) of routine r.
  Shape at(int32_t r, int32_t i, int32_t v) const { return flow_->shapeAt(r, i - 1, v - 1); }
  const kinds::Point& point(int32_t r, int32_t i) const { return flow_->at(r, i - 1); }

  Machine machine_;
  std::unique_ptr<KindFlow> flow_;
};

TEST_F(KindFlowTest, StraightLineShapesAndElements) {
  load(
      ".vars 6\n.routine main\n"
      " mov v1, 1\n mov v2, 2.5\n add v1, v2\n"               // 1-3
      " mov v3, {1, 2.5, {3, {4}}}\n movsi v4, v3, 2\n"       // 4-5
      " movsi v5, v3, 3\n movsi v6, v5, 2\n movlen v4, v3\n"  // 6-8
      " append v2, v3\n end\n");                              // 9-10
  EXPECT_EQ(at(0, 1, 1), kInt);                               // every variable starts as integer 0
  EXPECT_EQ(at(0, 3, 1), kInt);
  EXPECT_EQ(at(0, 4, 1), kAtom);
  EXPECT_EQ(at(0, 5, 3), seqOf(Shape::levels(kinds::kScalar | kinds::kSequence,
                                             kinds::kInteger | kinds::kSequence, kinds::kAnyKind)));
  EXPECT_EQ(at(0, 6, 4), Shape::levels(kinds::kScalar | kinds::kSequence, kinds::kInteger | kinds::kSequence,
                                       kinds::kAnyKind));
  EXPECT_EQ(at(0, 9, 4), kInt);
  // An element's element: three levels are followed, below them anything.
  EXPECT_EQ(at(0, 8, 6).kinds(), kinds::kInteger | kinds::kSequence);
  EXPECT_EQ(at(0, 8, 6).elements().kinds(), kinds::kAnyKind);
  // append of a sequence to an atom: {atom, that sequence}
  EXPECT_EQ(at(0, 10, 2).kinds(), kinds::kSequence);
  EXPECT_EQ(at(0, 10, 2).elements().kinds(), kinds::kAtom | kinds::kSequence);
  EXPECT_EQ(point(0, 3).operand[1], kAtom);
  EXPECT_EQ(point(0, 3).result, kAtom);
}

// Kinds meet at labels and loop heads; a write in the loop reaches the head
// through the back edge.
TEST_F(KindFlowTest, LabelsAndLoopHeadsJoin) {
  load(
      ".vars 4\n.routine main\n setrv v4\n mov v1, 0\n mov v2, 0\n"  // 1-3
      "loop: add v2, 1\n cl v2, 10\n cjmp odd, v4\n"                 // 4-6
      " mov v1, 0.5\n jmp loop\n"                                    // 7-8
      "odd: mov v3, v1\n end\n");                                    // 9-10
  EXPECT_EQ(at(0, 4, 1), kNum);  // integer on entry, atom from the back edge
  EXPECT_EQ(at(0, 4, 2), kInt);  // an integer counter stays one
  EXPECT_EQ(at(0, 8, 1), kAtom);
  EXPECT_EQ(at(0, 10, 3), kNum);
  EXPECT_EQ(point(0, 5).rv, 3);  // the result register is v4
  EXPECT_EQ(at(0, 6, 4), kInt);
}

// A call changes only what the callee may write, with the kinds it leaves;
// values travel on the stack through its summary.
TEST_F(KindFlowTest, CallsThroughSummaries) {
  load(
      ".vars 5\n.routine main\n mov v1, {1, 2}\n mov v2, 7\n push v2\n call f\n"  // 1-4
      " pop v3\n call g\n end\n"                                                  // 5-7
      ".routine f\n pop v4\n mov v5, 0.5\n mul v5, v4\n push v5\n ret\n"          // f 1-5
      ".routine g\n mov v5, {}\n ret\n");                                         // g 1-2
  EXPECT_EQ(at(0, 5, 1), seqOf(kInt));                                            // not written by f
  EXPECT_EQ(at(0, 5, 5), kAtom);                                                  // written by f
  EXPECT_EQ(at(0, 6, 3), kAtom);                                                  // what f pushed
  EXPECT_EQ(at(0, 7, 5), seqOf(Shape()));
  EXPECT_EQ(at(1, 2, 4), kInt);  // f's entry: the integer main pushed
  const kinds::Summary& f = flow_->summary(1);
  EXPECT_TRUE(f.returns);
  EXPECT_EQ(f.pops, 1);
  ASSERT_EQ(f.pushes.size(), 1u);
  EXPECT_EQ(f.pushes[0], kAtom);
  ASSERT_EQ(f.writes.size(), 2u);
  EXPECT_EQ(f.writes[0].first, 3);  // v4
  EXPECT_EQ(f.writes[1], std::make_pair(int32_t{4}, kAtom));
  EXPECT_TRUE(f.writesAny.empty());
}

// Recursion: the summary is found by iterating to the fixed point. A
// routine that never returns ends the flow at its calls.
TEST_F(KindFlowTest, RecursionAndRoutinesThatNeverReturn) {
  load(
      ".vars 4\n.routine main\n setrv v4\n push 10\n call fib\n pop v3\n call stop\n mov v3, {}\n end\n"
      ".routine fib\n pop v1\n cl v1, 2\n cjmp base, v4\n push v1\n sub v1, 1\n push v1\n call fib\n"
      " pop v2\n pop v1\n push v2\n sub v1, 2\n push v1\n call fib\n pop v2\n pop v1\n add v2, v1\n"
      " push v2\n ret\nbase: push v1\n ret\n"
      ".routine stop\n end\n");
  EXPECT_EQ(at(0, 5, 3), kInt);
  EXPECT_EQ(at(1, 15, 2), kInt);
  const kinds::Summary& fib = flow_->summary(1);
  EXPECT_EQ(fib.pops, 1);
  ASSERT_EQ(fib.pushes.size(), 1u);
  EXPECT_EQ(fib.pushes[0], kInt);
  EXPECT_FALSE(flow_->summary(2).returns);
  EXPECT_FALSE(point(0, 6).reached());
  EXPECT_TRUE(at(0, 6, 3).empty());
}

// The result register: a comparison makes it an integer, except one with a
// sequence on the left, which leaves it; kind tests always do.
TEST_F(KindFlowTest, TheResultRegister) {
  load(
      ".vars 4\n.routine main\n mov v1, {5}\n setrv v1\n cl 1, 2\n"                                   // 1-3
      " mov v1, {5}\n mov v2, {1}\n cl v2, 1\n"                                                       // 4-6
      " mov v3, v1\n isatom v2\n mov v3, v1\n"                                                        // 7-9
      " mov v2, 0\n mov v1, {5}\n cjmp next, v2\n mov v2, {}\nnext: cl v2, 0\n mov v3, v1\n end\n");  // 10-16
  EXPECT_EQ(at(0, 4, 1), kInt);
  EXPECT_EQ(at(0, 7, 1), seqOf(kInt));  // "can't cl sequences.": v1 is as it was
  EXPECT_EQ(at(0, 9, 1), kInt);
  // v2 a sequence or an integer on the left: the register keeps {5} or gets an integer
  EXPECT_EQ(at(0, 16, 1), kInt | seqOf(kInt));
}

// What cannot be followed is left open: a call of a routine in a variable,
// a routine with a computed jump, the clock service (which may write any
// variable), and a routine past the limits.
TEST_F(KindFlowTest, WhatIsNotFollowedIsOpen) {
  load(".vars 3\n.routine main\n mov v1, 1.5\n mov v2, 1\n call v2\n mov v3, v1\n end\n.routine f\n ret\n");
  EXPECT_EQ(at(0, 4, 1), Shape::any());
  EXPECT_EQ(at(1, 1, 1), Shape::any());  // entered from the computed call
  load(".vars 3\n.routine main\n mov v1, 1.5\n mov v2, 4\n jmp v2\n mov v3, v1\n end\n");
  EXPECT_FALSE(flow_->analysed(0));
  EXPECT_EQ(point(0, 4).operand[1], Shape::any());
  load(".vars 3\n.routine main\n mov v1, {1}\n push 1\n oscall 2\n mov v3, v1\n end\n");
  EXPECT_EQ(at(0, 4, 1), seqOf(kInt) | kInt);
  load(".vars 3\n.routine main\n mov v1, 1.5\n mov v3, v1\n end\n", kinds::Limits{1, 1 << 16});
  EXPECT_FALSE(flow_->analysed(0));
  EXPECT_EQ(at(0, 2, 1), Shape::any());
}

// Element-wise operations keep a sequence a sequence and change its leaves
// by the scalar rule; building operations collect the kinds of elements.
TEST_F(KindFlowTest, ElementWiseAndBuildingRules) {
  load(
      ".vars 5\n.routine main\n mov v1, {1, 2}\n add v1, 0.5\n"  // 1-2
      " mov v2, {1, {2}}\n floor v2\n"                           // 3-4
      " mov v3, 4\n add v3, v1\n"                                // 5-6: always faults
      " end\n");
  EXPECT_EQ(at(0, 3, 1), seqOf(kAtom));
  EXPECT_EQ(at(0, 5, 2), seqOf(kInt | seqOf(kInt)));
  EXPECT_TRUE(at(0, 7, 3).empty());  // an integer plus a sequence: no run gets past it
  load(
      ".vars 5\n.routine main\n mov v1, 3\n concen v1, {2.5}\n repeat v1, 2\n"    // 1-3
      " mov v2, 1\n rand v2, {6, {2.5}}\n mov v3, {}\n movdi v3, 7, 1\n end\n");  // 4-8
  EXPECT_EQ(at(0, 3, 1), seqOf(kNum));
  EXPECT_EQ(at(0, 4, 1), seqOf(seqOf(kNum)));
  EXPECT_EQ(at(0, 6, 2), seqOf(kInt | seqOf(kInt)));
  EXPECT_EQ(at(0, 8, 3), seqOf(kInt));
}

// ---- Soundness: the program tests, run by the interpreter ----------------

KindFlow* checked = nullptr;
std::string firstDifference;
int64_t checkedSteps = 0;

struct CheckingHooks {
  static constexpr bool fuse = false;
  void step(Machine& m, const Instruction* pc) {
    if (!firstDifference.empty()) return;
    int32_t i = currentIp(m, pc);
    if (i >= m.routines[m.rp].count) return;  // the guard
    kinds::Seen seen{m.vars, m.rv, m.stack, m.stackTop};
    // The whole state now and then: it replays a block.
    firstDifference = checked->verify(m.rp, i, seen, checkedSteps++ % 97 == 0);
    if (checkedSteps > 1000000) stop(StopKind::End, 0, "", "");
  }
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(KindFlowTest, EveryProgramTestStaysInsideItsShapes) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const char* dir : {"/tests/programs", "/examples"})
    for (const auto& e : fs::recursive_directory_iterator(std::string(TAL_SOURCE_DIR) + dir))
      if (e.path().extension() == ".tasm") files.push_back(e.path());
  // The suite's programs at small sizes.
  for (const char* name : {"fib", "sieve", "nbody", "spectral", "fannkuch", "mandel", "strings", "build"})
    files.push_back(fs::path(TAL_SOURCE_DIR) / "bench/programs" / (std::string(name) + ".tasm"));
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 20u);
  for (const fs::path& file : files) {
    std::string text = readFile(file);
    if (file.parent_path().filename() == "programs" &&
        file.parent_path().parent_path().filename() == "bench") {
      // the size line: a small size
      size_t at = text.find("; size");
      size_t start = text.rfind(',', at);
      text.replace(start + 1, at - start - 1, " 3 ");
    }
    text::AssembleResult a = text::assemble(text, file.string());
    if (!a.ok) continue;  // a test of the assembler's refusals
    Machine m;
    stopcapture::OutputCapture capture(m);
    loadProgram(m, a.bytes.data(), a.bytes.size());
    KindFlow flow(m.routines, m.nroutines, m.vars, m.nvars);
    checked = &flow;
    firstDifference.clear();
    checkedSteps = 0;
    CheckingHooks hooks;
    execute(m, hooks);
    capture.take();
    EXPECT_EQ(firstDifference, "") << file;
    checked = nullptr;
  }
}

}  // namespace
}  // namespace tal
