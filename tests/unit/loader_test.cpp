// The loader refuses every malformed file before anything runs, with a
// message saying what is wrong and where, and never reads past the end of
// its input: each case is loaded from a heap copy of exactly its size, so
// that the sanitizer build catches any read beyond it.
#include "engine/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/interp.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "runtime/memory.h"
#include "stop_capture.h"

using namespace tal;

namespace {

using Bytes = std::vector<uint8_t>;

Machine machine;  // the machine the tests load into

// Loads exactly these bytes; returns the LoadError text, or "" when the
// file loads.
std::string loadError(const Bytes& file) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[file.size()]);
  if (!file.empty()) std::memcpy(exact.get(), file.data(), file.size());
  std::string what;
  try {
    loadProgram(machine, exact.get(), file.size());
  } catch (const LoadError& e) {
    what = e.describe();
  }
  machine.reset();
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
  void TearDown() override { EXPECT_EQ(machine.heap.inUse(), 0u); }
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
       at + "3 (routine 0): instruction count 9 larger than the 1 bytes left"},
      {"routine count beyond the bytes left",
       {0x01, 0x03, 0x01, 0x05},
       at + "2: routine count 5 larger than the 0 bytes left"},
      {"routine count 2^31 - 1",
       {0x01, 0x03, 0x03, 0xFF, 0xFF, 0xFF, 0x7F},
       at + "2: routine count 2147483647 larger than the 0 bytes left"},
      {"instruction cut short", oneInstruction({0x01, 0x01, 0x01, 0x04, 0x00, 0x00}),
       at + "11 (routine 0, instruction 1): the file ends early"},
  };
  for (const Case& c : cases) EXPECT_EQ(loadError(c.file), c.message) << c.name;
}

// A program using every field form (integers of each tag, atoms, nested and
// empty sequences, variable operands, two routines), then every file that
// ends before its last byte: each is refused, none is read beyond its end.
namespace {

// A program using every field form (integers of each tag, atoms, nested and
// empty sequences, variable operands, two routines).
Bytes everyFieldForm() {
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
  return file;
}

// Loads the bytes through a pipe, whose size the loader cannot know ahead:
// the LoadError text, or "" and the program's image described.
std::string loadThroughPipe(const Bytes& file, std::string* image) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  // Small files only: the pipe holds them whole, so no writer thread.
  if (write(fds[1], file.data(), file.size()) != static_cast<ssize_t>(file.size())) return "short write";
  close(fds[1]);
  FILE* f = fdopen(fds[0], "rb");
  std::string what;
  try {
    size_t end = readFile(machine, f);
    *image = "";
    for (int32_t r = 0; r < machine.nroutines; ++r) {
      image->append(r ? " routine " : "routine ").append(std::to_string(r)).append(":");
      for (int32_t i = 0; i < machine.routines[r].count; ++i)
        image->append(" ").append(std::to_string(machine.routines[r].code[i].opcode));
      *image += ";";
    }
    image->append(" vars ")
        .append(std::to_string(machine.nvars))
        .append(", end ")
        .append(std::to_string(end));
  } catch (const LoadError& e) {
    what = e.describe();
  }
  fclose(f);
  machine.reset();
  return what;
}

}  // namespace

// Every file that ends before its last byte is refused; none is read
// beyond its end.
TEST_F(LoaderTest, EveryTruncationIsRefused) {
  Bytes file = everyFieldForm();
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
// many variables that no instruction names): the short file is refused
// before they are made. (A count too large for memory ends in the
// out-of-memory report: tests/limits/.)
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
    loadProgram(machine, file.data(), file.size());
    uint64_t bits;
    std::memcpy(&bits, &machine.routines[0].code[0].args[0]->aVal, sizeof bits);
    EXPECT_EQ(bits, c.wide) << std::hex << c.single;
    machine.reset();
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
    loadProgram(machine, file.data(), file.size());
    EXPECT_EQ(machine.routines[0].code[0].args[0], nullptr);
    EXPECT_NE(machine.routines[0].code[0].args[1], nullptr);
    machine.reset();
  }
  Bytes names = {0x01, 0x03, 0x00, 0x01, 0x01, 0x2A, 0x01, 0x02};
  loadProgram(machine, names.data(), names.size());
  EXPECT_EQ(machine.routines[0].code[0].args[0], machine.vars + 1);
  machine.reset();
  // Other writers still refuse an operand that names no variable.
  EXPECT_EQ(loadError({0x01, 0x03, 0x00, 0x01, 0x01, 0x19, 0x01, 0x04}),
            "Malformed program file at byte 6 (routine 0, instruction 1): destination is not an integer from "
            "1 to 3");
}

namespace {

// The integer encoding of n, as the assembler writes it.
Bytes intBytes(int32_t n) {
  if (n == 0 || n == 4 || (n >= 8 && n <= 255)) return {static_cast<uint8_t>(n)};
  auto u = static_cast<uint32_t>(n);
  return {0x03, static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

// Loads the file under a memory limit: "" when it loads, the LoadError
// text when it is refused, "out of memory" when the limit is met.
std::string loadUnder(const Bytes& file, size_t limit) {
  machine.heap.setLimit(limit);
  std::string what;
  try {
    loadProgram(machine, file.data(), file.size());
  } catch (const LoadError& e) {
    what = e.describe();
  } catch (const Stop& s) {
    what = s.kind == StopKind::OutOfMemory ? "out of memory" : "stopped";
  }
  machine.heap.setLimit(SIZE_MAX);
  machine.reset();
  return what;
}

// The least memory limit under which the file loads.
size_t peakOf(const Bytes& file) {
  size_t lo = 0, hi = size_t{1} << 32;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (loadUnder(file, mid).empty())
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The bound stated in docs/limits.md: the loader holds at most this many
// bytes per byte of the file, besides the variables and a fixed 64 KiB.
constexpr size_t kBytesPerFileByte = 80;

// mov v1, VALUE as the only instruction of routine 0, V = 1.
Bytes movOne(const Bytes& value) {
  return cat({{0x01, 0x01, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01}, value});
}

}  // namespace

// Each sequence count is checked against the bytes left less those that the
// enclosing levels still owe: a file whose every level claims nearly all the
// bytes left (each count alone would fit) is refused at its second level,
// before its storage is allocated, well within the stated bound. Without
// the owed bytes it claimed about 1.6 GB for this 40 KB.
TEST_F(LoaderTest, EnclosingLevelsOweTheirBytes) {
  Bytes value;
  size_t total = 40000;
  while (value.size() + 6 < total) {
    size_t left = total - value.size() - 6;
    Bytes level = cat({{0x08}, intBytes(static_cast<int32_t>(left / 2))});
    value.insert(value.end(), level.begin(), level.end());
  }
  while (value.size() < total) value.push_back(0x01);
  Bytes file = movOne(value);
  EXPECT_EQ(
      loadUnder(file, kBytesPerFileByte * file.size()),
      "Malformed program file at byte 15 (routine 0, instruction 1): sequence count 19994 larger than the "
      "39988 bytes left could hold, 39992 of them owed to the fields around it");
  // Routines and instructions owe theirs too: N = 3, and routine 1 claims
  // a byte of those that routines 2, 3 and 0 need.
  EXPECT_EQ(
      loadError({0x00, 0x01, 0x03, 0x01, 0x04, 0x63, 0x63, 0x63, 0x63, 0x00, 0x00}),
      "Malformed program file at byte 3 (routine 1): instruction count 4 larger than the 6 bytes left, 3 of "
      "them owed to the fields around it");
}

// The variables are made only once the whole file has been read and found
// sound: a short file declaring 10^8 of them (2.4 GB) is refused for its
// bad opcode without the memory for them.
TEST_F(LoaderTest, VariablesComeAfterTheFileIsChecked) {
  Bytes file = cat({{0x03, 0x00, 0xE1, 0xF5, 0x05}, {0x00, 0x01, 0x01, 0x72}});
  EXPECT_EQ(loadUnder(file, 1 << 20),
            "Malformed program file at byte 8 (routine 0, instruction 1): opcode 114 is not an instruction");
  // A sound file gets them, and operands point at them.
  Bytes ok = {0x01, 0x03, 0x00, 0x01, 0x02, 0x02, 0x01, 0x02, 0x01, 0x03, 0x63};  // mov v2, v3; end
  ASSERT_EQ(loadError(ok), "");
  size_t end = loadProgram(machine, ok.data(), ok.size());
  EXPECT_EQ(machine.nvars, 3);
  EXPECT_EQ(machine.routines[0].code[0].args[0], machine.vars + 1);
  EXPECT_EQ(machine.routines[0].code[0].args[1], machine.vars + 2);
  EXPECT_EQ(end, ok.size());
  machine.reset();
}

// The files that cost the loader most per byte, each of about 100 KB, load
// within the stated bound.
TEST_F(LoaderTest, PeakMemoryIsWithinTheBoundPerFileByte) {
  const int32_t n = 100000;
  Bytes emptyRoutines = cat({{0x00}, intBytes(n)});
  emptyRoutines.insert(emptyRoutines.end(), static_cast<size_t>(n) + 1, 0x00);
  Bytes rets = cat({{0x00, 0x00}, intBytes(n)});
  rets.insert(rets.end(), static_cast<size_t>(n), 0x5A);
  Bytes pushes = cat({{0x00, 0x00}, intBytes(n / 3)});
  for (int32_t i = 0; i < n / 3; ++i) pushes.insert(pushes.end(), {0x66, 0x01, 0x01});
  Bytes nested;
  for (int32_t i = 0; i < n / 3; ++i) nested.insert(nested.end(), {0x08, 0x01, 0x01});
  nested.insert(nested.end(), {0x01, 0x01});
  Bytes flat = cat({{0x08}, intBytes(n / 2)});
  for (int32_t i = 0; i < n / 2; ++i) flat.insert(flat.end(), {0x01, 0x01});
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {{"empty routines", emptyRoutines},
               {"instructions without operands", rets},
               {"immediate operands", pushes},
               {"nested sequences", movOne(nested)},
               {"one long sequence", movOne(flat)}};
  for (const Case& c : cases) {
    size_t peak = peakOf(c.file);
    EXPECT_LE(peak, kBytesPerFileByte * c.file.size()) << c.name;
    std::printf("%-30s %7zu bytes: peak %9zu, %.1f per byte\n", c.name, c.file.size(), peak,
                static_cast<double>(peak) / static_cast<double>(c.file.size()));
  }
}

// Through a pipe the same file loads to the same image (the arrays grow as
// fields arrive), reading nothing after routine 0, and every truncation of
// it ends early.
TEST_F(LoaderTest, PipesLoadAlike) {
  Bytes file = everyFieldForm();
  size_t programBytes = file.size();
  file.insert(file.end(), {0xFF, 0xFF, 0xFF});  // after routine 0: never read
  std::string image;
  ASSERT_EQ(loadThroughPipe(file, &image), "");
  EXPECT_EQ(image, "routine 0: 0 1 6 91 59 99; routine 1: 1 90; vars 3, end " + std::to_string(programBytes));
  // A routine table, an instruction array and a sequence grown past their
  // first capacities.
  Bytes many = {0x00, 0x14};                                                 // V = 0, N = 20
  for (int i = 0; i < 20; ++i) many.insert(many.end(), {0x01, 0x01, 0x5A});  // ret
  many.insert(many.end(), {0x11});                                           // 17 instructions
  for (int i = 0; i < 16; ++i) many.push_back(0x5A);
  many.insert(many.end(), {0x66, 0x08, 0x09});  // push {1, 2, ..., 9}
  for (uint8_t i = 1; i <= 9; ++i) many.insert(many.end(), {0x01, i});
  ASSERT_EQ(loadThroughPipe(many, &image), "");
  loadProgram(machine, many.data(), many.size());
  std::string printed;
  for (int32_t i = 0; i < 9; ++i)
    printed += std::to_string(machine.routines[0].code[16].args[0]->children[i].iVal);
  EXPECT_EQ(printed, "123456789");
  machine.reset();
  EXPECT_TRUE(image.ends_with("; vars 0, end " + std::to_string(many.size()))) << image;
  for (size_t n = 0; n < programBytes; ++n) {
    Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(loadThroughPipe(cut, &image).find("the file ends early"), std::string::npos) << "cut at " << n;
  }
}
