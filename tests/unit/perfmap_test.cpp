// The perf map against the compiled code: the pieces the native tier
// reports cover its code exactly, and the map's lines cover the pieces,
// each line naming the routine, and the source line, of every piece in it.
#include "tools/common/perfmap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/debuginfo.h"
#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/native/native.h"
#include "machine/image.h"
#include "tools/text/assembler.h"

namespace tal {
namespace {

// A loop (held in registers as a run, with its plain forms beside it),
// calls, an instruction with a slow path, and a routine without a name.
const char kProgram[] =
    ".var i 1\n"
    ".var s 2\n"
    ".routine main\n"
    "        mov i, 0\n"
    "loop:   add s, i\n"
    "        add i, 1\n"
    "        cl i, 100\n"
    "        cjmp loop, 0\n"
    "        call show\n"
    "        call 2\n"
    "        end\n"
    ".routine show 1\n"
    "        push s\n"
    "        oscall 1\n"
    "        ret\n"
    ".routine 2\n"
    "        div s, i\n"
    "        ret\n";

struct Line {
  uintptr_t start;
  size_t size;
  std::string name;
};

std::vector<Line> parse(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    Line x;
    unsigned long long start = 0, size = 0;
    int used = 0;
    EXPECT_EQ(std::sscanf(l.c_str(), "%llx %llx %n", &start, &size, &used), 2) << l;
    x.start = static_cast<uintptr_t>(start);
    x.size = static_cast<size_t>(size);
    x.name = l.substr(static_cast<size_t>(used));
    lines.push_back(x);
  }
  return lines;
}

class PerfMap : public ::testing::Test {
 protected:
  // Loads the program (with its debug section unless `stripped`) and
  // compiles it with its pieces; false when this build has no native tier.
  bool compile(bool stripped) {
    text::AssembleResult a = text::assemble(kProgram, "loop.tasm");
    EXPECT_TRUE(a.ok);
    loadProgram(machine_, a.bytes.data(), a.bytes.size());
    if (!stripped) loadDebugSection(machine_, a.debug.data(), a.debug.size());
    native::Options options;
    options.pieces = true;
    return code_.compile(machine_, options, &stats_);
  }

  // The name the map gives a piece.
  std::string expectedName(const native::CodePiece& p) const {
    if (p.routine < 0) return "tal entry";
    std::string name = routineName(machine_, p.routine).empty()
                           ? std::to_string(p.routine)
                           : std::string(routineName(machine_, p.routine));
    std::string s = "routine " + name;
    if (p.instruction >= 0 && sourcePlace(machine_, p.routine, p.instruction).line > 0)
      s += " (loop.tasm:" + std::to_string(sourcePlace(machine_, p.routine, p.instruction).line) + ")";
    return s;
  }

  // The pieces are the whole code, in order, without gaps or overlaps; the
  // map's lines are the pieces merged, every piece inside the one line of
  // its name.
  void checkMap() {
    const std::vector<native::CodePiece>& pieces = stats_.pieces;
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces[0].routine, -1);
    size_t total = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_GT(pieces[k].size, 0u);
      if (k > 0) {
        EXPECT_EQ(pieces[k].start, pieces[k - 1].start + pieces[k - 1].size) << k;
        EXPECT_GE(pieces[k].routine, pieces[k - 1].routine) << "routines in order";
      }
      total += pieces[k].size;
    }
    EXPECT_LE(total, stats_.codeBytes);
    std::set<std::pair<int32_t, int32_t>> placed;
    for (const native::CodePiece& p : pieces) placed.insert({p.routine, p.instruction});
    for (int32_t r = 0; r < machine_.nroutines; ++r)
      for (int32_t i = 0; i <= machine_.routines[r].count; ++i)
        EXPECT_TRUE(placed.count({r, i})) << "routine " << r << ", instruction " << i << " has no code";

    std::vector<Line> lines = parse(tools::perfMapText(machine_, pieces));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().start, pieces.front().start);
    EXPECT_EQ(lines.back().start + lines.back().size, pieces.back().start + pieces.back().size);
    size_t k = 0;
    for (size_t n = 0; n < lines.size(); ++n) {
      if (n > 0) {
        EXPECT_EQ(lines[n].start, lines[n - 1].start + lines[n - 1].size);
        EXPECT_NE(lines[n].name, lines[n - 1].name) << "adjacent lines of one name are one line";
      }
      uintptr_t end = lines[n].start + lines[n].size;
      ASSERT_LT(k, pieces.size());
      EXPECT_EQ(pieces[k].start, lines[n].start);
      for (; k < pieces.size() && pieces[k].start < end; ++k) {
        EXPECT_LE(pieces[k].start + pieces[k].size, end);
        EXPECT_EQ(expectedName(pieces[k]), lines[n].name);
      }
    }
    EXPECT_EQ(k, pieces.size());
  }

  Machine machine_;
  native::Code code_;
  native::Stats stats_;
};

TEST_F(PerfMap, LinesOfTheSourceWithTheDebugSection) {
  if (!compile(false)) GTEST_SKIP() << "no native tier in this build";
  checkMap();
  std::set<std::string> names;
  for (const Line& l : parse(tools::perfMapText(machine_, stats_.pieces))) names.insert(l.name);
  for (const char* n :
       {"tal entry", "routine main (loop.tasm:4)", "routine main (loop.tasm:5)", "routine main (loop.tasm:8)",
        "routine show (loop.tasm:13)", "routine 2 (loop.tasm:17)"})
    EXPECT_TRUE(names.count(n)) << n;
}

TEST_F(PerfMap, OneLinePerRoutineWithoutIt) {
  if (!compile(true)) GTEST_SKIP() << "no native tier in this build";
  checkMap();
  std::vector<std::string> names;
  for (const Line& l : parse(tools::perfMapText(machine_, stats_.pieces))) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tal entry", "routine 0", "routine 1", "routine 2"}));
}

}  // namespace
}  // namespace tal
