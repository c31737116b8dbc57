// Division by a precomputed reciprocal agrees with truncating division for
// every sign and at the ends of the 32-bit range: the reciprocal itself, and
// div and remainder by an immediate in the loop, which use it.
#include "values/divisor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "machine/machine.h"
#include "tests/unit/stop_capture.h"
#include "tools/text/assembler.h"

namespace {
// The machine the tests load into.
tal::Machine machine;
}  // namespace

using tal::InvariantDivisor;

namespace {

// Truncating division in 64 bits, wrapped to 32 (-2147483648 / -1).
int32_t refQuotient(int32_t a, int32_t d) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(a) / d));
}
int32_t refRemainder(int32_t a, int32_t d) {
  return static_cast<int32_t>(static_cast<int64_t>(a) % d);
}

void check(int32_t a, int32_t d) {
  InvariantDivisor div(d);
  ASSERT_EQ(div.quotient(a), refQuotient(a, d)) << a << " / " << d;
  ASSERT_EQ(div.remainder(a), refRemainder(a, d)) << a << " rem " << d;
}

}  // namespace

TEST(InvariantDivisor, EdgesOfTheRange) {
  const int32_t values[] = {0,         1,
                            -1,        2,
                            -2,        3,
                            7,         -7,
                            1000,      1009,
                            -1009,     65535,
                            65536,     -65536,
                            INT32_MAX, INT32_MAX - 1,
                            INT32_MIN, INT32_MIN + 1};
  for (int32_t d : values) {
    if (d == 0) continue;
    for (int32_t a : values) check(a, d);
  }
}

TEST(InvariantDivisor, RandomPairs) {
  std::mt19937 gen(12345);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> small(-3000, 3000);
  for (int i = 0; i < 200000; ++i) {
    int32_t d = i % 2 ? any(gen) : small(gen);
    if (d == 0) continue;
    check(any(gen), d);
  }
}

// ---- div and remainder by an immediate in the loop --------------------------
//
// One program holds, for every pair of a dividend a and a divisor d, the
// instructions `mov vK, a; div vK, d` and `mov vK+1, a; remainder vK+1, d`;
// after it ran to its end, each variable must hold what / and % give.

namespace {

// Assembles and runs `text` to its end or fault; gives what it printed.
std::string runProgram(const std::string& text) {
  tal::text::AssembleResult r = tal::text::assemble(text, "t.tasm");
  EXPECT_TRUE(r.ok);
  tal::loadProgram(machine, r.bytes.data(), r.bytes.size());
  tal::stopcapture::OutputCapture capture(machine);
  tal::interpret(machine);
  return capture.take();
}

TEST(DivisionByImmediate, AgreesWithHardwareDivision) {
  std::vector<int32_t> divisors = {1,         -1,
                                   2,         -2,
                                   3,         -3,
                                   7,         10,
                                   -10,       1000,
                                   1009,      -1009,
                                   65535,     65536,
                                   -65536,    1000003,
                                   INT32_MAX, INT32_MAX - 1,
                                   INT32_MIN, INT32_MIN + 1,
                                   1 << 30,   -(1 << 30),
                                   641};
  std::vector<int32_t> dividends = {0,         1,
                                    -1,        2,
                                    -2,        6,
                                    -6,        7,
                                    -7,        1008,
                                    1009,      -1010,
                                    65536,     -65537,
                                    INT32_MAX, INT32_MAX - 1,
                                    INT32_MIN, INT32_MIN + 1,
                                    1 << 30,   -(1 << 30)};
  std::mt19937 gen(2027);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> small(-5000, 5000);
  for (int i = 0; i < 60; ++i) {
    int32_t d = i % 2 ? any(gen) : small(gen);
    if (d != 0) divisors.push_back(d);
  }
  for (int i = 0; i < 40; ++i) dividends.push_back(i % 4 ? any(gen) : small(gen));

  std::string text = ".routine main\n";
  int var = 1;
  for (int32_t d : divisors)
    for (int32_t a : dividends) {
      text += "mov v" + std::to_string(var) + ", " + std::to_string(a) + "\n";
      text += "div v" + std::to_string(var) + ", " + std::to_string(d) + "\n";
      text += "mov v" + std::to_string(var + 1) + ", " + std::to_string(a) + "\n";
      text += "remainder v" + std::to_string(var + 1) + ", " + std::to_string(d) + "\n";
      var += 2;
    }
  text += "end\n";
  EXPECT_EQ(runProgram(text), "");

  const tal::Instruction* code = machine.routines[0].code;
  var = 1;
  for (int32_t d : divisors)
    for (int32_t a : dividends) {
      const tal::TalObject& q = machine.vars[var - 1];
      const tal::TalObject& r = machine.vars[var];
      ASSERT_EQ(q.type, tal::T_INTEGER);
      ASSERT_EQ(q.iVal, refQuotient(a, d)) << a << " div " << d;
      ASSERT_EQ(r.iVal, refRemainder(a, d)) << a << " remainder " << d;
      // The loop divided by the reciprocal unless |d| is 1.
      const tal::Instruction& divide = code[2 * (var - 1) + 1];
      EXPECT_EQ(divide.reciprocal != 0, d != 1 && d != -1) << d;
      var += 2;
    }
  machine.reset();
}

// Other kinds of dividend and divisor, and the divisor 0, keep their paths
// and their diagnostics.
TEST(DivisionByImmediate, OtherKindsAndZero) {
  EXPECT_EQ(runProgram(".vars 4\nmov v1, 7.5\ndiv v1, 2\nmov v2, -7.5\nremainder v2, 2\n"
                       "mov v3, {7, -7, 7.5}\ndiv v3, -2\nmov v4, {7, -7}\nremainder v4, 3\n"
                       "push v1\noscall 1\npush v2\noscall 1\nend\n"),
            "3.750000\n-1.500000\n");
  EXPECT_EQ(machine.vars[2].children[0].iVal, -3);
  EXPECT_EQ(machine.vars[2].children[1].iVal, 3);
  EXPECT_EQ(machine.vars[2].children[2].aVal, -3.75);
  EXPECT_EQ(machine.vars[3].children[0].iVal, 1);
  EXPECT_EQ(machine.vars[3].children[1].iVal, -1);
  machine.reset();
  // Divisors that are not integers have no reciprocal.
  runProgram(".vars 2\nmov v1, 7\ndiv v1, 2.0\nmov v2, 7\nremainder v2, {2}\nend\n");
  EXPECT_EQ(machine.routines[0].code[1].reciprocal, 0u);
  EXPECT_EQ(machine.routines[0].code[3].reciprocal, 0u);
  machine.reset();
  EXPECT_EQ(runProgram(".vars 1\nmov v1, 7\ndiv v1, 0\nend\n"), "Can't div integer, 0\n");
  machine.reset();
  EXPECT_EQ(runProgram(".vars 1\nmov v1, -7\nremainder v1, 0\nend\n"), "Can't remainder integer, 0\n");
  machine.reset();
}

}  // namespace
