// The loader refuses every malformed file before anything runs, with a
// message saying what is wrong and where, and never reads past the end of
// its input: each case is loaded from a heap copy of exactly its size, so
// that the sanitizer build catches any read beyond it.
#include "engine/loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/interp.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "runtime/memory.h"

using namespace tal;

namespace {

using Bytes = std::vector<uint8_t>;

// Loads exactly these bytes; returns the LoadError text, or "" when the
// file loads.
std::string loadError(const Bytes& file) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[file.size()]);
  if (!file.empty()) std::memcpy(exact.get(), file.data(), file.size());
  std::string what;
  try {
    loadProgram(exact.get(), file.size());
  } catch (const LoadError& e) {
    what = e.describe();
  }
  resetMachine();
  return what;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// V = 3, no routines besides 0, routine 0 holding one instruction.
Bytes oneInstruction(const Bytes& instruction) {
  return cat({{0x01, 0x03, 0x00, 0x01, 0x01}, instruction});
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { initOpcodes(); }
  void TearDown() override { EXPECT_EQ(memoryInUse(), 0u); }
};

}  // namespace

TEST_F(LoaderTest, EachMalformedFieldIsRefusedWithWhatAndWhere) {
  const std::string at = "Malformed program file at byte ";
  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  } cases[] = {
      {"empty file", {}, at + "0: the file ends early"},
      {"opcode 114", oneInstruction({0x72}),
       at + "5 (routine 0, instruction 1): opcode 114 is not an instruction"},
      {"opcode 255", oneInstruction({0xFF}),
       at + "5 (routine 0, instruction 1): opcode 255 is not an instruction"},
      {"negative variable count", {0x05, 0x01, 0x00, 0x00}, at + "0: negative variable count -1"},
      {"negative routine count", {0x01, 0x03, 0x05, 0x02}, at + "2: negative routine count -2"},
      {"negative instruction count, routine 0",
       {0x01, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x80},
       at + "3 (routine 0): negative instruction count -2147483648"},
      {"negative instruction count, routine 1",
       {0x01, 0x03, 0x01, 0x01, 0x05, 0x01, 0x00},
       at + "4 (routine 1): negative instruction count -1"},
      {"negative sequence count", oneInstruction({0x01, 0x01, 0x01, 0x08, 0x05, 0x01}),
       at + "9 (routine 0, instruction 1): negative sequence count -1"},
      {"nested negative sequence count",
       oneInstruction({0x01, 0x01, 0x01, 0x08, 0x01, 0x01, 0x00, 0x06, 0x00, 0x01}),
       at + "12 (routine 0, instruction 1): negative sequence count -256"},
      // mov v1, <variable>: opcode 2 reads its second operand as a variable number.
      {"variable number 0", oneInstruction({0x02, 0x01, 0x01, 0x00}),
       at + "8 (routine 0, instruction 1): variable number 0 outside 1..3"},
      {"variable number V + 1", oneInstruction({0x02, 0x01, 0x01, 0x04}),
       at + "8 (routine 0, instruction 1): variable number 4 outside 1..3"},
      {"negative variable number", oneInstruction({0x02, 0x01, 0x01, 0x05, 0x01}),
       at + "8 (routine 0, instruction 1): variable number -1 outside 1..3"},
      {"variable number in slot 0", oneInstruction({0x3D, 0x02, 0x00, 0x01}),  // ce <var>, <var>
       at + "6 (routine 0, instruction 1): variable number 256 outside 1..3"},
      {"destination 0", oneInstruction({0x01, 0x01, 0x00, 0x01, 0x01}),
       at + "6 (routine 0, instruction 1): destination is not an integer from 1 to 3"},
      {"destination V + 1", oneInstruction({0x00, 0x01, 0x04}),  // setrv
       at + "6 (routine 0, instruction 1): destination is not an integer from 1 to 3"},
      {"negative destination", oneInstruction({0x19, 0x05, 0x01}),  // not
       at + "6 (routine 0, instruction 1): destination is not an integer from 1 to 3"},
      {"atom destination", oneInstruction({0x01, 0x04, 0x00, 0x00, 0x80, 0x3F, 0x01, 0x01}),  // 1.0
       at + "6 (routine 0, instruction 1): destination is not an integer from 1 to 3"},
      {"sequence destination", oneInstruction({0x01, 0x08, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}),  // {1}
       at + "6 (routine 0, instruction 1): destination is not an integer from 1 to 3"},
      {"sequence count beyond the bytes left", oneInstruction({0x01, 0x01, 0x01, 0x08, 0x64, 0x01, 0x01}),
       at + "9 (routine 0, instruction 1): sequence count 100 larger than the 2 bytes left could hold"},
      {"huge sequence count", oneInstruction({0x01, 0x01, 0x01, 0x08, 0x03, 0xFF, 0xFF, 0xFF, 0x7F}),
       at +
           "9 (routine 0, instruction 1): sequence count 2147483647 larger than the 0 bytes left could hold"},
      {"instruction count beyond the bytes left",
       {0x01, 0x03, 0x00, 0x09, 0x63},
       at + "4 (routine 0): instruction count 9 larger than the 1 bytes left"},
      {"routine count beyond the bytes left",
       {0x01, 0x03, 0x01, 0x05},
       at + "2: routine count 5 larger than the bytes left"},
      {"routine count 2^31 - 1",
       {0x01, 0x03, 0x03, 0xFF, 0xFF, 0xFF, 0x7F},
       at + "2: routine count 2147483647 larger than the bytes left"},
      {"instruction cut short", oneInstruction({0x01, 0x01, 0x01, 0x04, 0x00, 0x00}),
       at + "11 (routine 0, instruction 1): the file ends early"},
  };
  for (const Case& c : cases) EXPECT_EQ(loadError(c.file), c.message) << c.name;
}

// A program using every field form (integers of each tag, atoms, nested and
// empty sequences, variable operands, two routines), then every file that
// ends before its last byte: each is refused, none is read beyond its end.
TEST_F(LoaderTest, EveryTruncationIsRefused) {
  Bytes routine1 = {0x01, 0x02,                          // 2 instructions
                    0x01, 0x01, 0x02, 0x06, 0x2C, 0x01,  // mov v2, -300
                    0x5A};                               // ret
  Bytes routine0 =
      cat({{0x01, 0x06},        // 6 instructions
           {0x00, 0x01, 0x03},  // setrv v3
           // mov v1, {1, 70000, -5, 2.5, {}, {-2147483647}}
           {0x01, 0x01, 0x01, 0x00, 0x01, 0x06, 0x01, 0x01, 0x03, 0x70, 0x11, 0x01, 0x00, 0x05, 0x05,
            0x04, 0x00, 0x00, 0x20, 0x40, 0xFF, 0x00, 0x08, 0x01, 0x01, 0x07, 0xFF, 0xFF, 0xFF, 0x7F},
           {0x06, 0x01, 0x01, 0x01, 0x02, 0x01, 0x01},  // movdi v1, v2, v1
           {0x5B, 0x01, 0x01},                          // call 1
           {0x3B, 0x01, 0x01, 0x02, 0x03, 0x00},        // ce v1, 3 (as a 16-bit integer)
           {0x63}});                                    // end
  Bytes file = cat({{0x01, 0x03, 0x01, 0x01}, routine1, routine0});
  ASSERT_EQ(loadError(file), "");
  for (size_t n = 0; n < file.size(); ++n) {
    Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    std::string e = loadError(cut);
    EXPECT_TRUE(e.find("the file ends early") != std::string::npos ||
                e.find("bytes left") != std::string::npos)
        << "cut at " << n << ": \"" << e << "\"";
  }
}

// The variable count is not bounded by the file size (a program may use
// many variables that no instruction names): the variables are allocated,
// then the short file is refused and everything is given back. (A count
// too large for memory ends in the out-of-memory report: tests/limits/.)
TEST_F(LoaderTest, LargeVariableCountThenShortFile) {
  EXPECT_EQ(loadError({0x03, 0x40, 0x42, 0x0F, 0x00}),
            "Malformed program file at byte 5: the file ends early");
}

// An atom is widened from single precision bit for bit: the hardware
// conversion would quiet a signalling NaN.
TEST_F(LoaderTest, AtomsKeepEveryBitPattern) {
  struct Case {
    uint32_t single;
    uint64_t wide;
  } cases[] = {
      {0x7F800001u, 0x7FF0000020000000u},  // signalling NaN, payload 1
      {0xFFA00001u, 0xFFF4000020000000u},  // negative signalling NaN
      {0x7FC00001u, 0x7FF8000020000000u},  // quiet NaN with a payload
      {0x7F800000u, 0x7FF0000000000000u},  // infinity
      {0x40200000u, 0x4004000000000000u},  // 2.5
      {0x00000001u, 0x36A0000000000000u},  // the smallest subnormal
  };
  for (const Case& c : cases) {
    // V = 0, N = 0, routine 0: PUSH of the atom.
    Bytes file = {0x00,
                  0x00,
                  0x01,
                  0x01,
                  0x66,
                  0x04,
                  static_cast<uint8_t>(c.single),
                  static_cast<uint8_t>(c.single >> 8),
                  static_cast<uint8_t>(c.single >> 16),
                  static_cast<uint8_t>(c.single >> 24)};
    loadProgram(file.data(), file.size());
    uint64_t bits;
    std::memcpy(&bits, &routines[0].code[0].args[0]->aVal, sizeof bits);
    EXPECT_EQ(bits, c.wide) << std::hex << c.single;
    resetMachine();
  }
}

// notbits takes any immediate: one that names a variable is resolved to it,
// any other is kept for the disassembler and names none.
TEST_F(LoaderTest, NotbitsOperandMayNameNoVariable) {
  const Bytes operands[] = {
      {0x01, 0x00}, {0x01, 0x04}, {0x05, 0x01}, {0x04, 0x00, 0x00, 0x20, 0x40}, {0x08, 0x00}};
  for (const Bytes& op : operands) {
    Bytes file = cat({{0x01, 0x03, 0x00, 0x01, 0x01, 0x2A}, op});
    EXPECT_EQ(loadError(file), "");
    loadProgram(file.data(), file.size());
    EXPECT_EQ(routines[0].code[0].args[0], nullptr);
    EXPECT_NE(routines[0].code[0].args[1], nullptr);
    resetMachine();
  }
  Bytes names = {0x01, 0x03, 0x00, 0x01, 0x01, 0x2A, 0x01, 0x02};
  loadProgram(names.data(), names.size());
  EXPECT_EQ(routines[0].code[0].args[0], vars + 1);
  resetMachine();
  // Other writers still refuse an operand that names no variable.
  EXPECT_EQ(loadError({0x01, 0x03, 0x00, 0x01, 0x01, 0x19, 0x01, 0x04}),
            "Malformed program file at byte 6 (routine 0, instruction 1): destination is not an integer from "
            "1 to 3");
}
