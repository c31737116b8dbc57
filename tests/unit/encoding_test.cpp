// The two field encodings of the program file, and the image the loader
// builds from a whole file.
#include <gtest/gtest.h>

#include <vector>

#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/ops.h"
#include "engine/val.h"
#include "machine/image.h"
#include "machine/machine.h"

namespace {
// The machine the tests load into.
tal::Machine machine;
}  // namespace

using namespace tal;

namespace {

// Requires the decoder to consume exactly the bytes given, so a field read at the wrong width
// fails even when its value happens to match.
int32_t intOf(std::vector<uint8_t> bytes) {
  Reader r(bytes.data(), bytes.size());
  int32_t v = readInt(r);
  EXPECT_EQ(r.remaining(), 0u);
  return v;
}

void valueOf(std::vector<uint8_t> bytes, TalObject* v) {
  Reader r(bytes.data(), bytes.size());
  readValue(r, machine.heap, v);
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace

// Tags 1, 2 and 3 announce 1, 2 or 4 little-endian bytes; 5, 6 and 7 use the same widths and
// negate the result. Any other byte is its own value, so 5 itself has to be written 01 05. For
// example, 02 E8 03 gives 0x03E8 = 1000, and 06 00 01 gives 0x0100 negated, -256.
TEST(IntegerEncoding, TagsAndBareBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t value;
  } cases[] = {
      {{0x00}, 0},
      {{0x04}, 4},
      {{0x0A}, 10},
      {{0xFF}, 255},
      {{0x01, 0x05}, 5},
      {{0x02, 0xE8, 0x03}, 1000},
      {{0x03, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {{0x05, 0x00}, 0},
      {{0x05, 0x07}, -7},
      {{0x06, 0x00, 0x01}, -256},
      {{0x07, 0x00, 0x00, 0x00, 0x80}, INT32_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(intOf(c.bytes), c.value);
}

TEST(ValueEncoding, IntegersAtomsAndSequences) {
  TalObject v;
  valueOf({0x01, 0x0A}, &v);
  EXPECT_EQ(v.type, T_INTEGER);
  EXPECT_EQ(v.iVal, 10);

  TalObject a;
  valueOf({0x04, 0xCD, 0xCC, 0xCC, 0x3D}, &a);  // single precision, widened exactly
  EXPECT_EQ(a.type, T_ATOM);
  // The double literal 0.1 would not match: 0x3DCCCCCD is the single nearest to 0.1, and widening
  // keeps its rounding error.
  EXPECT_EQ(a.aVal, 0.100000001490116119384765625);

  TalObject s;  // {1, 2.5}
  // 08 opens the sequence, 01 02 is its count, 01 01 the integer 1, and 04 introduces the
  // little-endian single 0x40200000, which is 2.5.
  valueOf({0x08, 0x01, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00, 0x20, 0x40}, &s);
  ASSERT_EQ(s.type, T_SEQUENCE);
  EXPECT_EQ(s.size, 2);
  EXPECT_EQ(s.actualSize, 2);
  EXPECT_EQ(s.children[0].iVal, 1);
  EXPECT_EQ(s.children[1].aVal, 2.5);

  // Here 00 is a tag, though an integer field would read it as the value 0; the second 00 is such
  // a field, the count.
  for (uint8_t tag :
       {uint8_t{0x00}, uint8_t{0x08}, uint8_t{0xFF}}) {  // every non-integer, non-atom tag opens a sequence
    TalObject e;
    valueOf({tag, 0x00}, &e);
    EXPECT_EQ(e.type, T_SEQUENCE);
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.actualSize, 0);
  }

  TalObject n;  // {{}, {3}}
  valueOf({0x08, 0x01, 0x02, 0x08, 0x00, 0x08, 0x01, 0x01, 0x01, 0x03}, &n);
  ASSERT_EQ(n.size, 2);
  EXPECT_EQ(n.children[0].size, 0);
  EXPECT_EQ(n.children[1].children[0].iVal, 3);
}

TEST(Loader, RoutinesAreStoredOneToNThenZero) {
  // V = 3, N = 2; routine 1: MOV v1 <- 1 ; routine 2: MOV v2 <- 2 ; routine 0:
  // MOV v3 <- 1000, END. Bytes after routine 0 are ignored.
  std::vector<uint8_t> file = {0x01, 0x03, 0x01, 0x02,                                // V, N
                               0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,              // routine 1
                               0x01, 0x01, 0x01, 0x01, 0x02, 0x01, 0x02,              // routine 2
                               0x01, 0x02, 0x01, 0x01, 0x03, 0x02, 0xE8, 0x03, 0x63,  // routine 0
                               0xDE, 0xAD};
  try {
    loadProgram(machine, file.data(), file.size());
  } catch (const LoadError& e) {
    FAIL() << e.describe();
  }
  // N leaves out routine 0, so N = 2 gives three routines.
  ASSERT_EQ(machine.nroutines, 3);
  ASSERT_EQ(machine.nvars, 3);
  EXPECT_EQ(machine.routines[0].count, 2);
  // The file numbers variables from 1 and the array starts at 0, so v3 is vars + 2.
  EXPECT_EQ(machine.routines[0].code[0].args[0], machine.vars + 2);  // destination resolved to the variable
  EXPECT_EQ(machine.routines[0].code[0].args[1]->iVal, 1000);
  EXPECT_EQ(machine.routines[0].code[1].opcode, 99);
  EXPECT_EQ(machine.routines[1].code[0].args[0], machine.vars + 0);
  EXPECT_EQ(machine.routines[2].code[0].args[1]->iVal, 2);
  // Index 2 is one past the two counted instructions: the loader ends the code with a guard that
  // count leaves out.
  EXPECT_EQ(machine.routines[0].code[2].opcode, kGuardOpcode);
  machine.reset();
}
