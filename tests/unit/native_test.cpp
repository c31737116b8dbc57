// The native tier against the interpreter, in process: the same output and
// the same end for programs whose fast paths fall back, fault or end inside
// generated code; the machine state after every single instruction, stopped
// by the budget; an interrupt from another thread.
#include "engine/native/native.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "runtime/memory.h"
#include "stop_capture.h"
#include "tools/text/assembler.h"
#include "value_text.h"

namespace tal {
namespace {

// How a run ended: its kind, code, message and place.
std::string endOf(const Result& r) {
  // Written as appends: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
  std::string s = std::to_string(static_cast<int>(r.kind));
  s += ' ';
  s += std::to_string(r.code);
  s += ' ';
  s += r.message;
  s += " @";
  s += std::to_string(r.routine);
  s += ',';
  s += std::to_string(r.index);
  return s;
}

// The state a run leaves: what it printed, how it ended, the registers and
// every variable and stacked value.
struct Outcome {
  std::string out;
  std::string end;
  std::string state;
  bool operator==(const Outcome&) const = default;
};

// A value with its storage: a sequence's elements, then after "|" its spare
// places, then its capacity (what the copies' capacity rules leave).
std::string storage(const TalObject& v, int depth = 0) {
  if (!v.isSequence() || depth > 8) return valuetext::show(v);
  std::string s = "{";
  for (int32_t k = 0; k < v.actualSize; ++k)
    s += (k == v.size ? "|" : k ? "," : "") + storage(v.children[k], depth + 1);
  return s + "}" + std::to_string(v.actualSize);
}

std::string machineState(const Machine& m) {
  // Written as appends: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
  std::string s = "rp ";
  s += std::to_string(m.rp);
  s += " calls ";
  s += std::to_string(m.callTop - m.callstack);
  s += " rv ";
  s += m.rv ? std::to_string(m.rv - m.vars + 1) : "-";
  s += " vars";
  for (int32_t i = 0; i < m.nvars; ++i) {
    s += ' ';
    s += storage(m.vars[i]);
  }
  s += " stack";
  for (TalObject* v = m.stack; v < m.stackTop; ++v) {
    s += ' ';
    s += valuetext::show(*v);
  }
  return s;
}

class NativeTest : public ::testing::Test {
 protected:
  // Runs `text` under one tier, with a budget of `steps` instructions when
  // that is not negative.
  Outcome runText(const std::string& text, bool nativeTier, int64_t steps = -1, int32_t speculate = 0) {
    text::AssembleResult a = text::assemble(text, "test");
    std::string messages;
    for (const auto& d : a.diagnostics) messages += d.str() + "\n";
    EXPECT_TRUE(a.ok) << messages;
    Outcome r;
    Machine m;
    stopcapture::OutputCapture capture(m);
    native::Code code;
    loadProgram(m, a.bytes.data(), a.bytes.size());
    if (steps >= 0) m.budget = static_cast<uint64_t>(steps);
    size_t held = 0;
    if (nativeTier) {
      native::Options options;
      options.speculate = speculate;
      // Where the build has the tier, every program here compiles: one
      // that does not is a failure, not a skip.
      if (!code.compile(m, options, nullptr)) {
        r.end = native::supported() ? "not compiled" : "no native tier";
        return r;
      }
      held = m.heap.inUse();
      r.end = endOf(code.run(m));
    } else {
      held = m.heap.inUse();
      r.end = endOf(interpret(m));
    }
    r.out = capture.take();
    // The memory the run holds at its end (what it leaked too): the count is
    // of the sizes the machine asks for, the same under both tiers.
    r.state = machineState(m) + " memory " + std::to_string(static_cast<int64_t>(m.heap.inUse() - held));
    return r;
  }

  void expectSame(const std::string& text, int64_t steps = -1) {
    Outcome interpreted = runText(text, false, steps);
    Outcome compiled = runText(text, true, steps);
    if (compiled.end == "no native tier") GTEST_SKIP() << "no native tier in this build";
    EXPECT_EQ(interpreted, compiled) << text << "\ninterpreter: " << interpreted.out << interpreted.end
                                     << "\n"
                                     << interpreted.state << "\nnative: " << compiled.out << compiled.end
                                     << "\n"
                                     << compiled.state;
  }
};

// Each program ends through a fault, a diagnostic or END/ERR, after taking
// fast paths and their fallbacks; both tiers print and end alike.
TEST_F(NativeTest, SameOutputAndEnd) {
  const char* programs[] = {
      // a fault in a called routine names that routine and instruction
      ".vars 2\n.routine main\n call f\n end\n.routine f\n mov v1, 1\n add v1, 2\n pop v2\n ret\n",
      // ret with no active call, after a native call and return
      ".vars 1\n.routine main\n call f\n ret\n.routine f\n ret\n",
      // a computed jump outside the routine, and one inside
      ".vars 2\n.routine main\n mov v1, 4\n jmp v1\n end\n mov v1, 9\n push v1\n oscall 1\n jmp v1\n",
      // a computed call of a bad routine number
      ".vars 1\n.routine main\n mov v1, 7\n call v1\n end\n",
      // integer division by zero after reciprocal divisions of every sign
      ".vars 3\n.routine main\n mov v1, -7\n div v1, 2\n push v1\n oscall 1\n mov v1, -2147483648\n"
      " div v1, -1\n push v1\n oscall 1\n mov v1, 17\n remainder v1, -5\n push v1\n oscall 1\n"
      " mov v1, -17\n remainder v1, 5\n push v1\n oscall 1\n mov v2, 0\n div v1, v2\n end\n",
      // comparisons before any setrv, after integer and atom arithmetic
      ".vars 2\n.routine main\n mov v1, 2.5\n mul v1, 2\n add v1, 1\n push v1\n oscall 1\n cl v1, 3\n end\n",
      // mixed kinds take the general path; NaN compares false except cne
      ".vars 4\n.routine main\n setrv v4\n mov v1, 0.0\n div v1, 0.0\n mov v2, v1\n ce v1, v2\n push v4\n"
      " oscall 1\n cne v1, v2\n push v4\n oscall 1\n cjmp l, v1\n end\nl: mov v3, 3\n add v3, 0.5\n"
      " push v3\n oscall 1\n cg v3, v1\n push v4\n oscall 1\n err v3\n",
      // element access in and out of range, sequences meeting scalars
      ".vars 4\n.routine main\n mov v1, {1, 2.5, {3}}\n movsi v2, v1, 2\n push v2\n oscall 1\n"
      " movsi v2, v1, 3\n push v2\n oscall 1\n movdi v1, 7, 1\n movlen v3, v1\n push v3\n oscall 1\n"
      " push v1\n oscall 1\n add v2, 1\n movsi v2, v1, 4\n end\n",
      // a sequence in the result register, a sequence on the left
      ".vars 3\n.routine main\n mov v3, {1}\n setrv v3\n mov v1, 1\n cl v1, 2\n push v3\n oscall 1\n"
      " mov v2, {5}\n cl v2, 1\n push v3\n oscall 1\n cl v1, v2\n end\n",
      // recursion deep enough to grow the call stack, then a clean end
      ".vars 2\n.routine main\n mov v1, 0\n call f\n push v1\n oscall 1\n end\n.routine f\n add v1, 1\n"
      " setrv v2\n cl v1, 5000\n cjmp deeper, v2\n ret\ndeeper: call f\n ret\n",
      // recursion past the natively called frames and back: every return
      // from a deep frame and from a native one resumes its caller
      ".vars 3\n.routine main\n mov v1, 0\n call f\n push v1\n oscall 1\n push v3\n oscall 1\n end\n"
      ".routine f\n add v1, 1\n setrv v2\n cl v1, 70000\n cjmp deeper, v2\n ret\n"
      "deeper: call f\n add v3, 1\n ret\n",
      // the value stack grows past its first block; pop into a sequence
      ".vars 3\n.routine main\n mov v1, 0\n setrv v2\nl: push v1\n add v1, 1\n cl v1, 300\n cjmp l, v2\n"
      " mov v3, {9}\n pop v3\n push v3\n oscall 1\n ldss v1\n push v1\n oscall 1\n end\n",
      // loops that take back what they push, with an inlined call and a
      // branch that stores the push, entered with the value stack one
      // deeper each time and at every call depth, so that some find the
      // stack or the call stack full at their head
      ".vars 12\n.routine main\n setrv v5\n mov v1, 0\n mov v11, 0\n call f\n ldss v2\n push v2\n oscall 1\n"
      " push v6\n oscall 1\n end\n.routine f\n push v1\n add v1, 1\n mov v3, 0\nl: push v3\n cjmp out, v11\n"
      " call g\n pop v4\n add v6, v4\n add v3, 1\n cl v3, 3\n cjmp l, v5\n cl v1, 400\n cjmp deeper, v5\n"
      " ret\ndeeper: call f\n ret\nout: end\n.routine g\n pop v4\n mul v4, 3\n push v4\n ret\n",
      // running past the last instruction
      ".vars 1\n.routine main\n mov v1, 1\n",
  };
  for (const char* p : programs) expectSame(p);
}

// Division and remainder by immediates of every sign, for dividends of
// both signs and the extremes, in a loop (registers) and straight-line.
TEST_F(NativeTest, DivisionByImmediates) {
  std::string text = ".vars 4\n.routine main\n setrv v4\n mov v1, -40\nloop:\n";
  for (const char* k : {"1", "-1", "3", "-3", "7", "-7", "1000003", "-2147483648", "2147483647"}) {
    text += std::string(" mov v2, v1\n div v2, ") + k + "\n push v2\n oscall 1\n";
    text += std::string(" mov v3, v1\n remainder v3, ") + k + "\n push v3\n oscall 1\n";
  }
  text += " add v1, 1\n cl v1, 40\n cjmp loop, v4\n";
  for (const char* a : {"-2147483648", "2147483647", "-1", "0"})
    for (const char* k : {"-1", "2", "-2147483648"})
      text += std::string(" mov v2, ") + a + "\n div v2, " + k + "\n push v2\n oscall 1\n mov v3, " + a +
              "\n remainder v3, " + k + "\n push v3\n oscall 1\n";
  text += " end\n";
  expectSame(text);
}

// Loops that hold their variables in registers: square roots of integers
// and of atoms of every class (negative, -0.0, NaN, the infinities), bit
// for bit; and a loop over a sequence of sequences, whose element copies
// stay out of the registers while the scalars read from them are held.
TEST_F(NativeTest, SquareRootsAndSequenceElementsInLoops) {
  expectSame(
      ".vars 5\n.routine main\n setrv v5\n mov v1, {0.5, -0.0, -4.0, nan, inf, -inf, 1e300, 2.0}\n"
      " mov v2, 1\nints: mov v4, v2\n sqrt v4\n mul v4, 3.0\n push v4\n oscall 1\n add v2, 1\n"
      " cle v2, 6\n cjmp ints, v5\n mov v2, 1\natoms: movsi v3, v1, v2\n mov v4, v3\n sqrt v4\n"
      " add v4, 0.25\n movdi v1, v4, v2\n add v2, 1\n cle v2, 8\n cjmp atoms, v5\n push v1\n oscall 1\n "
      "end\n");
  expectSame(
      ".vars 6\n.routine main\n setrv v6\n mov v1, {{1.5, 2}, {3.0, 4}, {5.5, 6}}\n mov v2, 1\n"
      "loop: movsi v3, v1, v2\n movsi v4, v3, 1\n sqrt v4\n add v4, 1.0\n movdi v3, v4, 1\n"
      " movsi v5, v3, 2\n mul v5, 3\n movdi v3, v5, 2\n movdi v1, v3, v2\n add v2, 1\n cle v2, 3\n"
      " cjmp loop, v6\n push v1\n oscall 1\n end\n");
}

// Every relation between every pair of values of each class (NaN, the
// zeros, the infinities, integers beside atoms), each decided by the
// branch just after it: the flags of the comparison are what branches.
TEST_F(NativeTest, RelationsBranchAlikeForEveryClass) {
  const std::string program =
      ".vars 8\n.routine main\n setrv v8\n mov v1, VALUES\n movlen v7, v1\n mov v2, 1\n"
      "outer: mov v3, 1\ninner: movsi v4, v1, v2\n movsi v5, v1, v3\n mov v6, 0\n"
      " cl v4, v5\n cjmp a, v8\n add v6, 1\na: cg v4, v5\n cjmp b, v8\n add v6, 2\n"
      "b: cle v4, v5\n cjmp c, v8\n add v6, 4\nc: cge v4, v5\n cjmp d, v8\n add v6, 8\n"
      "d: ce v4, v5\n cjmp e, v8\n add v6, 16\ne: cne v4, v5\n cjmp f, v8\n add v6, 32\n"
      "f: push v6\n oscall 1\n add v3, 1\n cle v3, v7\n cjmp inner, v8\n add v2, 1\n cle v2, v7\n"
      " cjmp outer, v8\n end\n";
  for (const char* values : {"{0.5, -0.0, 0.0, nan, inf, -inf, -2.5}", "{3, -1, 0, 3.0, nan, -0.0, 7}"}) {
    std::string text = program;
    text.replace(text.find("VALUES"), 6, values);
    expectSame(text);
  }
}

// A loop in which one variable changes kind on one iteration k (the first,
// the second, the last) and changes back on the next: every pair of kinds,
// the variable used in arithmetic, copies, element traffic, the stack,
// comparisons and branches on the way. No budget: the code that runs by
// default, its guards failing and holding again.
TEST_F(NativeTest, LoopsWhoseVariableChangesKindAtIterationK) {
  const std::string program =
      ".vars 8\n.routine main\n setrv v8\n mov v1, FROM\n mov v2, 0\n mov v3, {10, 20, 30}\n mov v4, 0.5\n"
      "loop: cne v2, K\n cjmp same, v8\n mov v1, TO\n"
      "same: cne v2, NEXT\n cjmp kept, v8\n mov v1, FROM\n"
      "kept: add v1, 1\n mul v1, 2\n mov v5, v1\n movdi v3, v5, 3\n movdi v3, v1, 2\n movsi v6, v3, 1\n"
      " add v6, v2\n add v4, 0.25\n push v1\n pop v7\n cl v1, 100\n cjmp small, v8\n add v6, 1\n"
      "small: cjmp truth, v1\n sub v6, 1\n"
      "truth: add v2, 1\n cl v2, 5\n cjmp loop, v8\n"
      " push v1\n oscall 1\n push v3\n oscall 1\n push v4\n oscall 1\n push v6\n oscall 1\n end\n";
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
  };
  const char* values[] = {"7", "2.5", "{1, 2.5}"};  // integer, atom, sequence
  for (const char* from : values)
    for (const char* to : values) {
      if (from == to) continue;
      for (int k : {0, 1, 4}) {
        std::string text = replaced(replaced(program, "FROM", from), "TO", to);
        expectSame(replaced(replaced(text, "NEXT", std::to_string(k + 1)), "K", std::to_string(k)));
      }
    }
}

// Elements read and written inline, against every rule of the copies they
// stand for: a sequence element copied into a sequence keeps the
// destination's capacity and spare places; one too small grows (the
// operation); an element or a destination element that is itself a
// sequence, a sequence copied into its own element or its element into
// itself, a scalar over a sequence element, take the operation; indexes out
// of range and non-sequences fault. Straight-line and in loops (the
// storage held in registers, and not held where the loop may reshape it).
TEST_F(NativeTest, SequenceElementsInlineKeepEveryRule) {
  const char* programs[] = {
      // copies of flat elements into sequences of every capacity
      ".vars 6\n.routine main\n mov v2, {{7, 8}, {1, 2, 3}, {4.5}}\n mov v1, {0, 0, 0, 0, 0}\n movsi v1, v2, "
      "1\n"
      " mov v3, {0}\n movsi v3, v2, 2\n mov v4, {{5}, 0}\n movsi v4, v2, 1\n mov v5, {1, {2}}\n"
      " mov v6, {0, 0}\n movdi v2, v5, 3\n movsi v6, v2, 3\n end\n",
      // sequences over sequence elements, a scalar over one, the self cases
      ".vars 4\n.routine main\n mov v1, {{0, 0, 0}, {0}, {{1}}}\n movdi v1, {4, 5}, 1\n movdi v1, {4, 5, 6}, "
      "2\n"
      " movdi v1, 9, 3\n mov v2, {1, 2}\n movdi v2, v2, 1\n mov v3, {{1, 2}, 3}\n movsi v3, v3, 1\n"
      " mov v4, {{6}}\n movdi v1, v4, 1\n end\n",
      // in a loop: element reads and writes with the storage held; a copy
      // of the sequence changed beside it; a nested element on the way
      ".vars 8\n.routine main\n setrv v8\n mov v1, {1, 2.5, 3, 4, 5, 6}\n mov v2, v1\n mov v3, 1\n"
      "loop: movsi v4, v1, v3\n mul v4, 2\n movdi v2, v4, v3\n movlen v5, v1\n add v3, 1\n cle v3, v5\n"
      " cjmp loop, v8\n mov v1, {{1, 2}, {3, 4}}\n mov v6, {0, 0}\n mov v3, 1\n"
      "pairs: movsi v6, v1, v3\n movsi v7, v6, 2\n add v7, 10\n movdi v6, v7, 2\n movdi v1, v6, v3\n"
      " add v3, 1\n cle v3, 2\n cjmp pairs, v8\n push v2\n oscall 1\n end\n",
      // a loop that grows what it indexes, and one whose result register holds a sequence
      ".vars 6\n.routine main\n setrv v6\n mov v1, {1}\n mov v2, 1\nloop: movsi v3, v1, v2\n add v3, 1\n"
      " append v1, v3\n add v2, 1\n cl v2, 6\n cjmp loop, v6\n mov v6, {1}\n cl v2, 3\n push v1\n oscall 1\n"
      " end\n",
      // a copy into a sequence whose elements are known scalars but whose
      // spare places (left by a shorter copy) hold a sequence
      ".vars 3\n.routine main\n"
      " mov v2, {{5}, {5, 6, 7}}\n mov v1, {1, {8}, 3}\n"
      " movsi v1, v2, 1\n movsi v1, v2, 2\n end\n",
      // scalars over scalars of every length, odd and even, shorter and as
      // long: each into what the one before left
      ".vars 5\n.routine main\n setrv v5\n"
      " mov v2, {{}, {1}, {2.5, 3}, {4, 5.5, 6}, {7, 8, 9, 10.5}, {1, 2, 3, 4, 5}}\n"
      " mov v1, {0, 0, 0, 0, 0, 0}\n mov v3, 6\nloop: movsi v1, v2, v3\n movlen v4, v1\n push v4\n oscall 1\n"
      " sub v3, 1\n cg v3, 0\n cjmp loop, v5\n movdi v2, v1, 6\n movdi v2, {9, 8.5, 7}, 5\n end\n",
      // the faults: out of range, not a sequence, into a scalar
      ".vars 3\n.routine main\n mov v1, {1, 2}\n mov v2, 3\n movsi v3, v1, v2\n end\n",
      ".vars 3\n.routine main\n mov v1, 5\n movsi v3, v1, 1\n end\n",
      ".vars 3\n.routine main\n mov v1, 5\n movdi v1, 2, 1\n end\n",
      ".vars 3\n.routine main\n mov v1, {{1}, {2}}\n mov v2, 0\n movdi v1, {3}, v2\n end\n",
  };
  for (const char* p : programs) expectSame(p);
}

// A program large enough to be compiled lean (generic forms, native control
// flow) behaves the same: a loop over many additions, a call and a fault;
// under a budget, it stops at the same instruction (in the first pass of
// the loop, the second, at the call).
TEST_F(NativeTest, LargeProgramCompiledLean) {
  std::string text = ".vars 3\n.routine main\n setrv v3\n mov v1, 0\n mov v2, 0.5\nloop:\n";
  for (int i = 0; i < 60000; ++i) text += " add v1, 1\n mul v2, 1.0\n";
  text += " cl v1, 180000\n cjmp loop, v3\n push v1\n oscall 1\n call f\n end\n.routine f\n pop v1\n ret\n";
  for (int64_t steps : {-1, 7, 140000}) expectSame(text, steps);
}

// Stopped by the budget after each instruction in turn, the two tiers stop
// at the same instruction and leave the same variables, stacks and
// registers: native code keeps the machine's state current at every
// instruction boundary, in and out of its registers.
TEST_F(NativeTest, SameStateAfterEveryInstruction) {
  const char* programs[] = {
      // calls, the value stack, arithmetic of both kinds, element writes
      (".vars 6\n.routine main\n setrv v6\n mov v1, 0\n mov v2, 1.5\nloop: push v1\n call f\n pop v3\n"
       " mul v2, 1.25\n add v1, 1\n remainder v3, 7\n movdi v4, v3, 1\n cl v1, 4\n cjmp loop, v6\n end\n"
       ".routine f\n pop v5\n mov v4, {0, 0}\n add v5, v5\n div v5, 3\n push v5\n ret\n"),
      // a loop that holds its variables in registers, one of which changes
      // kind on the way (an exit from the loop's registers)
      (".vars 7\n.routine main\n setrv v7\n mov v1, 0\n mov v2, 0.5\n mov v3, {1, 2, 3}\nloop: add v1, 1\n"
       " mul v2, 3\n movsi v4, v3, 2\n add v4, v1\n push v4\n pop v5\n cl v1, 3\n cjmp loop, v7\n"
       " mov v1, 2.5\n cg v1, 2\n cjmp loop, v7\n end\n"),
      // a leaf routine inlined into a loop: its instructions, its return
      // too, count as the calls they stand for would
      (".vars 4\n.routine main\n setrv v4\n mov v1, 0\nloop: push v1\n call f\n pop v2\n add v1, 1\n"
       " cl v1, 3\n cjmp loop, v4\n end\n.routine f\n pop v3\n mul v3, 2\n push v3\n ret\n"),
      // the same leaf inlined into a routine compiled after it, whose
      // exits resume in the leaf's generic forms; the last pass faults
      // inside the copy
      (".vars 5\n.routine main\n setrv v4\n mov v1, 0\n mov v5, {0, 0}\nloop: push v1\n call g\n pop v2\n "
       "add v1, 1\n"
       " cl v1, 3\n cjmp loop, v4\n mov v5, 1\n push v1\n call g\n end\n"
       ".routine f\n pop v3\n mul v3, 2\n movdi v5, 1, v3\n push v3\n ret\n"
       ".routine g\n call f\n ret\n"),
  };
  for (const char* program : programs) {
    for (int64_t steps = 0; steps < 80; ++steps) {
      Outcome interpreted = runText(program, false, steps);
      Outcome compiled = runText(program, true, steps);
      if (compiled.end == "no native tier") GTEST_SKIP() << "no native tier in this build";
      ASSERT_EQ(interpreted, compiled)
          << program << "after " << steps << " steps\ninterpreter: " << interpreted.state
          << "\nnative: " << compiled.state;
    }
  }
}

// An end deep inside native calls leaves through the code's entry as the
// run's result, the machine as the end left it; the next run goes as well.
TEST_F(NativeTest, AnEndInsideNativeCallsIsTheResult) {
  const std::string program =
      ".vars 1\n.routine main\n call f\n end\n.routine f\n call g\n ret\n.routine g\n mov v1, 42\n err v1\n";
  for (int round = 0; round < 3; ++round) {
    Outcome r = runText(program, true);
    if (r.end == "no native tier") GTEST_SKIP() << "no native tier in this build";
    EXPECT_EQ(r.out, "Error: 42\n");
    EXPECT_EQ(r.end, endOf(Result{StopKind::Error, 0, 42, "", -1, -1, 0}));
    EXPECT_EQ(r.state.substr(0, 13), "rp 2 calls 2 ");
  }
}

// While native code runs, no mapping of the process is writable and
// executable at once, and the code lies in a mapping that is executable and
// not writable. The machine's output, written out line by line, looks at
// /proc/self/maps from inside the run.
struct Mappings {
  uintptr_t code = 0;  // an address in the code
  std::vector<std::string> writableAndExecutable;
  std::string perms;  // of the mapping that holds the code
  bool seen = false;
};

void readMappings(void* context, Output& out) {
  out.clear();
  auto& seen = *static_cast<Mappings*>(context);
  if (seen.seen) return;
  seen.seen = true;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') seen.writableAndExecutable.push_back(line);
    size_t dash = range.find('-');
    uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (seen.code >= from && seen.code < to) seen.perms = perms;
  }
}

// Every speculated kind wrong: where the kind analysis leaves a kind open,
// the code guards integer, then atom, then sequence, for every program
// test; the guards fail and the exits restore the machine, so only the
// speed may change: the same output, end and machine as the interpreter's.
TEST_F(NativeTest, WrongSpeculationChangesNothing) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const char* dir : {"/tests/programs", "/fuzz/seeds", "/bench/programs"})
    for (const auto& e : fs::recursive_directory_iterator(std::string(TAL_SOURCE_DIR) + dir))
      if (e.path().extension() == ".tasm") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 20u);
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string source = text.str();
    if (size_t at = source.find("; size"); at != std::string::npos) {  // a benchmark, at a small size
      size_t comma = source.rfind(',', at);
      source.replace(comma + 1, at - comma - 1, " 3 ");
    }
    text.str(source);
    if (!text::assemble(text.str(), file.string()).ok) continue;
    Outcome interpreted = runText(text.str(), false);
    for (int32_t kind : {T_INTEGER, T_ATOM, T_SEQUENCE}) {
      Outcome compiled = runText(text.str(), true, -1, kind);
      if (compiled.end == "no native tier") GTEST_SKIP() << "no native tier in this build";
      EXPECT_EQ(interpreted.out, compiled.out) << file << " speculating kind " << kind;
      EXPECT_EQ(interpreted.end, compiled.end) << file << " speculating kind " << kind;
      if (interpreted.state != compiled.state) {
        size_t at = 0;
        while (at < interpreted.state.size() && interpreted.state[at] == compiled.state[at]) ++at;
        size_t from = at > 80 ? at - 80 : 0;
        ADD_FAILURE() << file << " speculating kind " << kind
                      << ": the machine differs at\ninterpreter: " << interpreted.state.substr(from, 160)
                      << "\nnative:      " << compiled.state.substr(from, 160);
      }
    }
  }
}

TEST_F(NativeTest, CodeNeverWritableAndExecutable) {
  text::AssembleResult a =
      text::assemble(".vars 1\n.routine main\n mov v1, 1\n add v1, 2\n push v1\n oscall 1\n end\n", "test");
  ASSERT_TRUE(a.ok);
  Machine m;
  native::Code code;
  loadProgram(m, a.bytes.data(), a.bytes.size());
  if (!code.compile(m, native::Options(), nullptr)) {
    ASSERT_FALSE(native::supported()) << "not compiled";
    GTEST_SKIP() << "no native tier in this build";
  }
  Mappings seen;
  seen.code = reinterpret_cast<uintptr_t>(m.routines[0].code[0].target);
  m.out.setSink(readMappings, &seen, true);
  code.run(m);
  m.out.setSink(nullptr, nullptr, false);
  ASSERT_TRUE(seen.seen);
  EXPECT_EQ(seen.writableAndExecutable, std::vector<std::string>());
  EXPECT_EQ(seen.perms.substr(0, 3), "r-x");
}

// An interrupt stops a program that never ends, from another thread, under
// either tier: the thread asks once the program has printed its first
// line, and the run ends with the Interrupt result at an instruction of its
// loops (one in registers, one that calls). One asked before the run stops
// it before its first instruction.
TEST_F(NativeTest, AnInterruptStopsTheProgram) {
  text::AssembleResult a = text::assemble(
      ".vars 3\n.routine main\n setrv v3\n mov v1, 0\n push v1\n oscall 1\nspin: add v1, 1\n"
      " cl v1, 1000000\n cjmp spin, v3\n mov v1, 0\ncalls: call f\n jmp calls\n.routine f\n add v2, 1\n"
      " ret\n",
      "test");
  ASSERT_TRUE(a.ok);
  for (bool nativeTier : {false, true}) {
    Machine m;
    native::Code code;
    loadProgram(m, a.bytes.data(), a.bytes.size());
    if (nativeTier && !code.compile(m, native::Options(), nullptr)) {
      ASSERT_FALSE(native::supported()) << "not compiled";
      GTEST_SKIP() << "no native tier in this build";
    }
    std::atomic<bool> printed{false};
    m.out.setSink(
        [](void* context, Output& out) {
          out.clear();
          static_cast<std::atomic<bool>*>(context)->store(true);
        },
        &printed, true);
    std::thread asker([&] {
      while (!printed.load()) std::this_thread::yield();
      m.interrupt();
    });
    Result r = nativeTier ? code.run(m) : interpret(m);
    asker.join();
    EXPECT_EQ(r.kind, StopKind::Interrupt) << nativeTier;
    EXPECT_EQ(r.message, "interrupted");
    EXPECT_TRUE(r.routine == 1 || (r.routine == 0 && r.index >= 4)) << r.routine << ", " << r.index;
    EXPECT_EQ(m.interrupted.load(), 0) << "the request is taken";

    m.interrupt();
    r = nativeTier ? code.run(m) : interpret(m);
    EXPECT_EQ(r.kind, StopKind::Interrupt);
    EXPECT_EQ(r.routine, 0);
    EXPECT_EQ(r.index, 0);
    m.out.setSink(nullptr, nullptr, false);
  }
}

}  // namespace
}  // namespace tal
