// The debug section: what the assembler writes reads back whole, and no
// damage to it (truncation, any byte changed, a section that does not fit
// the program) refuses the program, changes the program loaded or gets past
// the reader's checks. Each case is loaded from a heap copy of exactly its
// size, so that the sanitizer build catches any read beyond it.
#include "engine/debuginfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "machine/machine.h"
#include "runtime/memory.h"
#include "tools/text/assembler.h"
#include "tools/text/disassembler.h"
#include "tools/text/encoding.h"

namespace {
// The machine the tests load into.
tal::Machine machine;
}  // namespace

using namespace tal;

namespace {

using Bytes = std::vector<uint8_t>;

const char kProgram[] = R"(.var count 1
.var total 2
.var total_alias 2
.routine main
        mov count, 3
again:  call add
        sub count, 1
        cjmp again, count
        end
.routine add
        add total, count
        ret
end_of_add:
)";

struct Assembled {
  Bytes program, section;
};

Assembled assembled() {
  text::AssembleResult r = text::assemble(kProgram, "dir/p.tasm");
  EXPECT_TRUE(r.ok);
  return {r.bytes, r.debug};
}

// Loads exactly these bytes; the stripped disassembly of what loaded (or
// the load error), and what the section gave.
struct Loaded {
  std::string program;  // the stripped disassembly, or the load error
  bool hasInfo = false;
  std::string warning;
};

Loaded load(const Bytes& file) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[file.size()]);
  if (!file.empty()) std::memcpy(exact.get(), file.data(), file.size());
  Loaded l;
  try {
    loadProgram(machine, exact.get(), file.size());
    l.hasInfo = hasDebugInfo(machine);
    l.warning = debugWarning(machine);
    clearDebugInfo(machine);  // the disassembly of the bytes alone
    l.program = text::disassembleLoaded(machine);
  } catch (const LoadError& e) {
    l.program = e.describe();
  }
  machine.reset();
  return l;
}

Bytes join(const Assembled& a) {
  Bytes b = a.program;
  b.insert(b.end(), a.section.begin(), a.section.end());
  return b;
}

class DebugSection : public ::testing::Test {};

TEST_F(DebugSection, ReadsBackWhatTheAssemblerWrote) {
  Bytes file = join(assembled());
  size_t end = loadProgram(machine, file.data(), file.size());
  ASSERT_TRUE(hasDebugInfo(machine));
  EXPECT_EQ(debugWarning(machine), "");
  EXPECT_EQ(end, assembled().program.size());
  EXPECT_EQ(debugFile(machine), "dir/p.tasm");
  EXPECT_EQ(debugFileCount(machine), 1);
  EXPECT_EQ(routineName(machine, 0), "main");
  EXPECT_EQ(routineName(machine, 1), "add");
  EXPECT_EQ(routineLabel(machine, 1), "add");
  EXPECT_EQ(variableName(machine, 1), "count");
  EXPECT_EQ(variableName(machine, 2), "total");  // the first of its names
  EXPECT_EQ(labelName(machine, 0, 2), "again");
  EXPECT_EQ(labelName(machine, 1, 3), "end_of_add");  // after the last instruction
  EXPECT_EQ(sourcePlaceText(machine, 0, 0), "dir/p.tasm:5:9");
  EXPECT_EQ(sourcePlaceText(machine, 0, 1), "dir/p.tasm:6:9");
  EXPECT_EQ(sourcePlaceText(machine, 1, 1), "dir/p.tasm:12:9");
  EXPECT_EQ(sourcePlaceText(machine, 1, 2), "");  // past the last instruction
  EXPECT_EQ(sourcePlaceText(machine, 2, 0), "");
  machine.reset();
  clearDebugInfo(machine);
  EXPECT_FALSE(hasDebugInfo(machine));
  EXPECT_EQ(routineLabel(machine, 1), "r1");
}

TEST_F(DebugSection, NoTagIsNoSectionAndNoWarning) {
  Assembled a = assembled();
  std::string stripped = load(a.program).program;
  for (Bytes tail :
       {Bytes{}, Bytes{0x63}, Bytes{'T', 'A', 'L', 'D', 'B'}, Bytes{'t', 'A', 'L', 'D', 'B', 'G', 1}}) {
    Bytes file = a.program;
    file.insert(file.end(), tail.begin(), tail.end());
    Loaded l = load(file);
    EXPECT_EQ(l.program, stripped);
    EXPECT_FALSE(l.hasInfo);
    EXPECT_EQ(l.warning, "");
  }
}

TEST_F(DebugSection, EveryTruncationIsDroppedWithAWarning) {
  Assembled a = assembled();
  std::string stripped = load(a.program).program;
  for (size_t n = kDebugMagicSize; n < a.section.size(); ++n) {
    Bytes file = a.program;
    file.insert(file.end(), a.section.begin(), a.section.begin() + static_cast<std::ptrdiff_t>(n));
    Loaded l = load(file);
    EXPECT_EQ(l.program, stripped) << n;
    EXPECT_FALSE(l.hasInfo) << n;
    EXPECT_NE(l.warning, "") << n;
  }
}

TEST_F(DebugSection, AnyChangedByteLeavesTheProgramAlone) {
  Assembled a = assembled();
  std::string stripped = load(a.program).program;
  for (size_t k = 0; k < a.section.size(); ++k)
    for (int v : {0x00, 0x01, 0x03, 0x05, 0x07, 0x7F, 0x80, 0xFF}) {
      Assembled b = a;
      b.section[k] = static_cast<uint8_t>(v);
      Loaded l = load(join(b));
      EXPECT_EQ(l.program, stripped) << k;
      // Kept, or dropped with its reason; a changed tag is no section.
      EXPECT_FALSE(l.hasInfo && !l.warning.empty()) << k;
      if (k >= kDebugMagicSize) {
        EXPECT_TRUE(l.hasInfo || !l.warning.empty()) << k;
      }
    }
}

TEST_F(DebugSection, ASectionForAnotherProgramIsDropped) {
  Assembled a = assembled();
  text::AssembleResult other = text::assemble(".routine main\n  end\n", "q.tasm");
  Bytes file = a.program;
  file.insert(file.end(), other.debug.begin(), other.debug.end());
  Loaded l = load(file);
  EXPECT_FALSE(l.hasInfo);
  EXPECT_EQ(l.warning, "it describes 1 routines, the program has 2");
}

// A section's body, field by field, in the file's integer encoding.
struct Body {
  Bytes b;
  Body& n(uint32_t v) {
    text::putCount(b, v);
    return *this;
  }
  Body& i(int32_t v) {
    text::putInteger(b, v);
    return *this;
  }
  Body& s(const std::string& t) {
    n(static_cast<uint32_t>(t.size()));
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  Body& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
};

Bytes section(const Body& body, int32_t version = 1, uint32_t size = UINT32_MAX) {
  Bytes s(kDebugMagic, kDebugMagic + kDebugMagicSize);
  text::putCount(s, static_cast<uint32_t>(version));
  uint32_t n = size == UINT32_MAX ? static_cast<uint32_t>(body.b.size()) : size;
  for (int k = 0; k < 4; ++k) s.push_back(static_cast<uint8_t>(n >> (8 * k)));
  s.insert(s.end(), body.b.begin(), body.b.end());
  return s;
}

TEST_F(DebugSection, HostileFieldsAreRefused) {
  // The program: no variables, routine 0 with one END; then the routine's
  // part of a sound body (no name, one place, no labels).
  const Bytes program{0, 0, 1, 1, 0x63};
  auto routine = [] { return Body().s("f").n(1).n(0).n(1).i(1).n(1).n(0); };
  const Bytes big{3, 0xFF, 0xFF, 0xFF, 0x7F};
  struct Case {
    Bytes section;
    std::string why;
  } cases[] = {
      {section(routine().n(0), 3), "version 3 is not known"},
      {section(routine().n(0), 1, 1000), "it is truncated"},
      {section(Body().s("")), "a file name is empty"},
      {section(Body().s("a\x1b")), "a file name holds a control character"},
      {section(Body().raw(big)), "a file name larger than the section"},
      // Version 2: a table of files, and a file for each place.
      {section(Body().n(0), 2), "it names no file"},
      {section(Body().n(2).s("f").s(""), 2), "a file name is empty"},
      {section(Body().n(1).s("f").n(1).n(0).n(1).i(1).n(1).n(1).n(0).n(0), 2),
       "a place names no file of the section"},
      {section(Body().n(1).s("f").n(1).n(0).n(1).i(1).n(1), 2), "it ends inside a file"},
      {section(Body().s("f").raw(big)), "the routine count larger than the section"},
      {section(Body().s("f").n(2).raw({0, 0, 0, 0})), "it describes 2 routines, the program has 1"},
      {section(Body().s("f").n(1).n(2).raw({0, 0, 0, 0})), "a routine's name flag is not 0 or 1"},
      {section(Body().s("f").n(1).n(1).s("v3").n(1).i(1).n(1).n(0).n(0)), "a routine name is not a name"},
      {section(Body().s("f").n(1).n(0).n(2).i(1).n(1).i(1).n(1).n(0).n(0)),
       "routine 0 has 1 instructions, the section places 2"},
      {section(Body().s("f").n(1).n(0).n(1).i(-5).n(1).n(0).n(0)), "a line outside 1..2147483647"},
      {section(Body().s("f").n(1).n(0).n(1).i(1).n(0).n(0).n(0)), "a column below 1"},
      {section(Body().s("f").n(1).n(0).n(1).i(1).n(1).n(1).n(3).s("x").n(0)), "a label outside its routine"},
      {section(Body().s("f").n(1).n(0).n(1).i(1).n(1).n(1).n(1).s("inf").n(0)), "a label name is not a name"},
      {section(routine().n(1).n(1).s("x")), "a variable number outside 1..0"},
      {section(routine().n(0).raw({0})), "bytes are left over inside it"},
      {section(Body().s("f").n(1).n(0).n(1).i(1)), "it ends inside a column"},
  };
  for (const Case& c : cases) {
    Bytes file = program;
    file.insert(file.end(), c.section.begin(), c.section.end());
    Loaded l = load(file);
    EXPECT_FALSE(l.hasInfo) << c.why;
    EXPECT_EQ(l.warning, c.why);
  }
  Bytes file = program;
  Bytes sound = section(routine().n(0));
  file.insert(file.end(), sound.begin(), sound.end());
  Loaded l = load(file);
  EXPECT_TRUE(l.hasInfo) << l.warning;
  // Version 2: the place names the second file of the table.
  file = program;
  sound = section(Body().n(2).s("main.tasm").s("lib/x.tasm").n(1).n(0).n(1).i(7).n(3).n(1).n(0).n(0), 2);
  file.insert(file.end(), sound.begin(), sound.end());
  loadProgram(machine, file.data(), file.size());
  EXPECT_EQ(debugWarning(machine), "");
  EXPECT_EQ(sourcePlaceText(machine, 0, 0), "lib/x.tasm:7:3");
  machine.reset();
}

// What the assembler never writes is dropped too, so that the names shown
// are the text's own and a disassembly always assembles: a name given
// twice, a label or routine named like a variable, `main` for another
// routine than 0, labels out of their instructions' order.
TEST_F(DebugSection, NamesTheAssemblerNeverWritesAreRefused) {
  // One variable; routine 1 and routine 0, each one END.
  const Bytes program{1, 1, 1, 1, 1, 1, 0x63, 1, 1, 0x63};
  // The body: routine 0 and routine 1, each with an optional name and its
  // labels (instruction, name), then the variable names (number, name).
  using Labels = std::vector<std::pair<uint32_t, std::string>>;
  auto body = [](const std::string& name0, const Labels& labels0, const std::string& name1,
                 const Labels& labels1, const Labels& vars) {
    Body b;
    b.s("f").n(2);
    for (const auto& [name, labels] : {std::pair{name0, labels0}, std::pair{name1, labels1}}) {
      if (name.empty())
        b.n(0);
      else
        b.n(1).s(name);
      b.n(1).i(1).n(1).n(static_cast<uint32_t>(labels.size()));
      for (const auto& [index, l] : labels) b.n(index).s(l);
    }
    b.n(static_cast<uint32_t>(vars.size()));
    for (const auto& [number, v] : vars) b.n(number).s(v);
    return section(b);
  };
  struct Case {
    Bytes section;
    std::string why;  // "": kept
  } cases[] = {
      {body("main", {{1, "x"}, {2, "y"}}, "f", {{1, "x"}}, {{1, "a"}, {1, "b"}}), ""},
      {body("", {{1, "f"}}, "f", {}, {}), ""},  // a label may share a routine's name
      {body("", {}, "", {}, {{1, "a"}, {1, "a"}}), "a variable name is given twice"},
      {body("", {{1, "x"}, {2, "x"}}, "", {}, {}), "a label is given twice in its routine"},
      {body("", {{2, "x"}, {1, "y"}}, "", {}, {}), "its labels are out of order"},
      {body("", {}, "", {{1, "a"}}, {{1, "a"}}), "a label is also a variable name"},
      {body("", {}, "a", {}, {{1, "a"}}), "a routine name is also a variable name"},
      {body("", {}, "main", {}, {}), "routine 1 is named main"},
      {body("f", {}, "f", {}, {}), "a routine name is given twice"},
  };
  for (const Case& c : cases) {
    Bytes file = program;
    file.insert(file.end(), c.section.begin(), c.section.end());
    Loaded l = load(file);
    EXPECT_EQ(l.hasInfo, c.why.empty()) << c.why;
    EXPECT_EQ(l.warning, c.why);
  }
}

// A section of many names: counted in the machine's memory, within a small
// multiple of its bytes, and nothing in proportion to the variables the
// program declares (10^7 here, not made: the disassembler's load); under a
// limit it does not fit, dropped with its reason and the program loaded.
TEST_F(DebugSection, ItsMemoryIsCountedAndBoundedByItsBytes) {
  const Bytes program{3, 0x80, 0x96, 0x98, 0x00, 0, 1, 1, 0x63};  // V = 10^7, routine 0: END
  Body b;
  b.s("f").n(1).n(0).n(1).i(1).n(1).n(0).n(100000);
  for (uint32_t k = 0; k < 100000; ++k) b.n(k % 7 + 1).s("name" + std::to_string(k));
  Bytes file = program;
  Bytes sec = section(b);
  file.insert(file.end(), sec.begin(), sec.end());
  LoadOptions noVariables;
  noVariables.variables = false;
  loadProgram(machine, program.data(), program.size(), true, noVariables);
  size_t bare = machine.heap.inUse();
  machine.reset();
  clearDebugInfo(machine);
  loadProgram(machine, file.data(), file.size(), true, noVariables);
  ASSERT_TRUE(hasDebugInfo(machine)) << debugWarning(machine);
  size_t held = machine.heap.inUse() - bare;
  EXPECT_GT(held, sec.size());
  EXPECT_LT(held, 8 * sec.size());
  EXPECT_EQ(variableName(machine, 7), "name6");
  EXPECT_EQ(variableNamed(machine, "name99999"), 99999 % 7 + 1);
  machine.reset();
  clearDebugInfo(machine);

  size_t limit = machine.heap.limit();
  machine.heap.setLimit(bare + sec.size());
  loadProgram(machine, file.data(), file.size(), true, noVariables);
  EXPECT_FALSE(hasDebugInfo(machine));
  EXPECT_EQ(debugWarning(machine), "it does not fit in the memory limit");
  EXPECT_EQ(machine.routines[0].count, 1);
  machine.reset();
  clearDebugInfo(machine);
  machine.heap.setLimit(limit);
}

// A program read from a file as the loader streams it: the section is read
// from the file after routine 0, header first.
TEST_F(DebugSection, ReadFromAFileHeaderFirst) {
  Assembled a = assembled();
  char path[] = "/tmp/debuginfo_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto writeFile = [&](const Bytes& tail, uint64_t length) {
    ASSERT_EQ(ftruncate(fd, 0), 0);
    Bytes b = a.program;
    b.insert(b.end(), tail.begin(), tail.end());
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    if (length > b.size()) {
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    }
  };
  auto loadFrom = [&](uint64_t size) {
    loadProgram(machine, a.program.data(), a.program.size());
    loadDebugSectionFrom(machine, fd, a.program.size(), size - a.program.size());
  };
  writeFile(a.section, 0);
  loadFrom(a.program.size() + a.section.size());
  ASSERT_TRUE(hasDebugInfo(machine));
  EXPECT_EQ(sourcePlaceText(machine, 1, 0), "dir/p.tasm:11:9");
  machine.reset();

  // A truncated section; one that claims more than 64 MiB (the file is that
  // long, sparse: nothing of it is read); trailing bytes with no tag.
  Bytes cut(a.section.begin(), a.section.end() - 3);
  writeFile(cut, 0);
  loadFrom(a.program.size() + cut.size());
  EXPECT_FALSE(hasDebugInfo(machine));
  EXPECT_EQ(debugWarning(machine), "it is truncated");
  machine.reset();
  Bytes huge = section(Body(), 1, 70u << 20);
  writeFile(huge, a.program.size() + huge.size() + (70u << 20));
  loadFrom(a.program.size() + huge.size() + (70u << 20));
  EXPECT_FALSE(hasDebugInfo(machine));
  EXPECT_EQ(debugWarning(machine), "it is larger than 64 MiB");
  machine.reset();
  writeFile(Bytes{'x'}, uint64_t{1} << 30);
  loadFrom(uint64_t{1} << 30);
  EXPECT_FALSE(hasDebugInfo(machine));
  EXPECT_EQ(debugWarning(machine), "");
  machine.reset();
  close(fd);
  std::remove(path);
}

}  // namespace
