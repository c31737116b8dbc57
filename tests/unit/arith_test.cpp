// Element-wise arithmetic, logic and bit operations, comparisons and kind
// tests, called on values directly, and the handlers that write the result
// register. Each table row is one case: the
// destination (or left operand), the operand and what must come out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/opers.h"
#include "machine/image.h"
#include "machine/vars.h"
#include "runtime/output.h"
#include "runtime/stop.h"
#include "tests/unit/stop_capture.h"
#include "tests/unit/value_text.h"
#include "values/talobject.h"

using namespace tal;

namespace {

using valuetext::make;
using valuetext::show;

using Binary = void (TalObject::*)(const TalObject*);

struct Op {
  const char* word;
  Binary fn;
};
const Op kOps[] = {
    {"add", &TalObject::add},
    {"sub", &TalObject::sub},
    {"mul", &TalObject::mul},
    {"div", &TalObject::div},
    {"remainder", &TalObject::remainder},
    {"power", &TalObject::power},
    {"and", &TalObject::and_},
    {"or", &TalObject::or_},
    {"xor", &TalObject::xor_},
    {"andbits", &TalObject::andbits},
    {"orbits", &TalObject::orbits},
    {"xorbits", &TalObject::xorbits},
};

Binary binary(const std::string& word) {
  for (const Op& op : kOps)
    if (word == op.word) return op.fn;
  ADD_FAILURE() << "no operation " << word;
  return &TalObject::add;
}

// Runs `word` on d with operand o and gives the destination's text.
std::string apply(const std::string& word, const char* d, const char* o) {
  TalObject dv, ov;
  make(&dv, d);
  if (word == "not" || word == "notbits") {
    word == "not" ? dv.not_() : dv.notbits();
  } else {
    make(&ov, o);
    (dv.*binary(word))(&ov);
  }
  return show(dv);
}

class Registers : public ::testing::Test {
 protected:
  void SetUp() override { machine.rv = &reg; }
  // Runs f, which must fault; gives what the fault prints.
  template <class F>
  std::string aborts(F f) {
    Stop s = stopcapture::stopOf(f);
    EXPECT_EQ(s.kind, StopKind::Fault) << s.message;
    return s.printed;
  }
  std::string printed() { return capture.take(); }
  TalObject reg;                                // the result register
  Machine machine;                              // the handlers' machine, with reg as its register
  stopcapture::OutputCapture capture{machine};  // what the handlers print

  // Runs the instruction `opcode` with operands a and b; gives the register.
  std::string runRow(int opcode, TalObject* a, TalObject* b = nullptr) {
    Instruction in{nullptr, {a, b, nullptr}, {nullptr}, static_cast<uint16_t>(opcode), 0, 0};
    EXPECT_EQ(kHandlers[opcodes[opcode].instruction](machine, &in), &in + 1);
    return show(*machine.rv);
  }
};

// ---------------------------------------------------------------------------
// Two scalars

struct ScalarCase {
  const char* op;
  const char* d;
  const char* o;
  const char* want;
};

const ScalarCase kScalarCases[] = {
    // add, sub, mul wrap at 32 bits and stay integers; an atom gives an atom
    {"add", "2147483647", "1", "-2147483648"},
    {"add", "-2147483648", "-1", "2147483647"},
    {"add", "1", "2.5", "3.5"},
    {"add", "2.5", "1", "3.5"},
    {"add", "1", "2.0", "3.0"},
    {"sub", "-2147483648", "1", "2147483647"},
    {"sub", "0", "-2147483648", "-2147483648"},
    {"sub", "1", "0.25", "0.75"},
    {"mul", "65536", "65536", "0"},
    {"mul", "65537", "65537", "131073"},
    {"mul", "-2147483648", "-1", "-2147483648"},
    {"mul", "-3", "2.5", "-7.5"},
    {"mul", "1e308", "10", "inf"},
    {"mul", "-1e308", "10.0", "-inf"},
    // div truncates toward zero for two integers
    {"div", "7", "2", "3"},
    {"div", "-7", "2", "-3"},
    {"div", "7", "-2", "-3"},
    {"div", "-7", "-2", "3"},
    {"div", "5", "-1", "-5"},
    {"div", "-2147483648", "-1", "-2147483648"},
    {"div", "-2147483648", "2", "-1073741824"},
    {"div", "7", "2.0", "3.5"},
    {"div", "7.0", "2", "3.5"},
    {"div", "6", "3.0", "2.0"},
    {"div", "1.0", "0", "inf"},
    {"div", "-1.0", "0", "-inf"},
    {"div", "1", "0.0", "inf"},
    {"div", "1", "-0.0", "-inf"},
    // remainder: the sign of the dividend, below the divisor in magnitude
    {"remainder", "5", "3", "2"},
    {"remainder", "-5", "3", "-2"},
    {"remainder", "5", "-3", "2"},
    {"remainder", "-5", "-3", "-2"},
    {"remainder", "-7", "2", "-1"},
    {"remainder", "7", "-2", "1"},
    {"remainder", "-2147483648", "-1", "0"},
    {"remainder", "-2147483648", "2147483647", "-1"},
    {"remainder", "7.5", "2", "1.5"},
    {"remainder", "-7.5", "2", "-1.5"},
    {"remainder", "7.5", "-2", "1.5"},
    {"remainder", "6", "3.0", "0.0"},
    {"remainder", "-7.5", "2.5", "-0.0"},
    {"remainder", "-0.0", "2", "-0.0"},
    {"remainder", "0.0", "-2.5", "0.0"},
    {"remainder", "0.5", "2.0", "0.5"},
    {"remainder", "1e30", "3.0", "1.0"},  // exact, and at once
    // power: two integers truncate the double result
    {"power", "2", "10", "1024"},
    {"power", "2", "-1", "0"},
    {"power", "10", "-2", "0"},
    {"power", "-2", "3", "-8"},
    {"power", "-2", "31", "-2147483648"},
    {"power", "2", "31", "-2147483648"},  // out of range
    {"power", "2", "0.5", "1.4142135623730951"},
    {"power", "4.0", "2", "16.0"},
    {"power", "2", "3.0", "8.0"},
    // and, or, xor: truth values, always an integer
    {"and", "2", "3", "1"},
    {"and", "0.5", "1", "1"},
    {"and", "-0.0", "1", "0"},
    {"and", "nan", "1", "1"},
    {"and", "0", "5", "0"},
    {"or", "2.5", "0", "1"},
    {"or", "0", "0.0", "0"},
    {"or", "0", "-2147483648", "1"},
    {"xor", "2", "3", "1"},  // two integers: by value
    {"xor", "3", "3", "0"},
    {"xor", "2", "3.0", "0"},  // with an atom: by truth value
    {"xor", "2.0", "3.0", "0"},
    {"xor", "0", "5", "1"},
    {"xor", "0.5", "0", "1"},
    {"xor", "0.0", "-0.0", "0"},
    // bit operations on 32-bit patterns, atoms converted first
    {"andbits", "12", "10", "8"},
    {"andbits", "5.9", "3", "1"},
    {"andbits", "-1", "-2147483648", "-2147483648"},
    {"orbits", "-1.5", "0", "-1"},
    {"orbits", "2147483647.5", "0", "2147483647"},
    {"orbits", "-2147483648.5", "0", "-2147483648"},
    {"orbits", "2147483648.0", "0", "-2147483648"},
    {"orbits", "nan", "1", "-2147483647"},
    {"orbits", "1", "inf", "-2147483647"},
    {"orbits", "-3e9", "1", "-2147483647"},
    {"xorbits", "6.0", "3.0", "5"},
    {"xorbits", "-1", "3855", "-3856"},
    // not works on the integer conversion
    {"not", "0", "", "1"},
    {"not", "7", "", "0"},
    {"not", "-2147483648", "", "0"},
    {"not", "0.5", "", "1"},
    {"not", "-0.9", "", "1"},
    {"not", "-0.0", "", "1"},
    {"not", "1.0", "", "0"},
    {"not", "nan", "", "0"},
    {"not", "3e9", "", "0"},
    // notbits is the complement
    {"notbits", "0", "", "-1"},
    {"notbits", "5", "", "-6"},
    {"notbits", "-2147483648", "", "2147483647"},
    {"notbits", "5.9", "", "-6"},
    {"notbits", "-0.5", "", "-1"},
    {"notbits", "nan", "", "2147483647"},
    {"notbits", "-inf", "", "2147483647"},
};

TEST(ScalarRules, Table) {
  for (const ScalarCase& c : kScalarCases)
    EXPECT_EQ(apply(c.op, c.d, c.o), c.want) << c.d << " " << c.op << " " << c.o;
}

// ---------------------------------------------------------------------------
// The element-wise walk

const ScalarCase kWalkCases[] = {
    {"add", "{1, 2.5}", "1", "{2,3.5}"},
    {"add", "{1, 2, 3}", "{10, 20, 30}", "{11,22,33}"},
    // a different size passes the whole operand down
    {"add", "{{1, 2}, {3, 4}, {5, 6}}", "{10, 20}", "{{11,22},{13,24},{15,26}}"},
    // the same size pairs the elements
    {"add", "{{1, 2}, {3, 4}}", "{10, 20}", "{{11,12},{23,24}}"},
    {"add", "{{1, 2}, 3}", "{{10, 20}, 5}", "{{11,22},8}"},
    {"sub", "{{1, {2, 3}}}", "1", "{{0,{1,2}}}"},
    {"mul", "{1, {2, 3}}", "2.0", "{2.0,{4.0,6.0}}"},
    {"div", "{7, {-7, 7.0}}", "2", "{3,{-3,3.5}}"},
    {"remainder", "{{-7}, 7}", "{2, -2}", "{{-1},1}"},
    {"power", "{2, {3}}", "2", "{4,{9}}"},
    // an empty destination is left alone, whatever the operand
    {"add", "{}", "{1, 2}", "{}"},
    {"add", "{}", "3", "{}"},
    {"div", "{{}, 1}", "{0, 2}", "{{},0}"},
    {"add", "{{}, {1}}", "{5}", "{{},{6}}"},
    // logic and bits: integers at every depth, also from atoms
    {"or", "{0, 2.5, {-0.0, nan}}", "0", "{0,1,{0,1}}"},
    {"and", "{1, {1, 0}}", "{0.5, {0.0, 1}}", "{1,{0,0}}"},
    {"xor", "{2, 2}", "{3, 3.0}", "{1,0}"},
    {"andbits", "{12, {5.9}}", "{10, 3}", "{8,{1}}"},
    {"xorbits", "{{6.0}}", "3", "{{5}}"},
    {"not", "{0, 2, {0.0}}", "", "{1,0,{1}}"},
    {"not", "{}", "", "{}"},
    {"notbits", "{0, {1, {2.5, {-1}}}}", "", "{-1,{-2,{-3,{0}}}}"},
    {"notbits", "{{}, {}}", "", "{{},{}}"},
};

TEST(ElementWise, Table) {
  for (const ScalarCase& c : kWalkCases)
    EXPECT_EQ(apply(c.op, c.d, c.o), c.want) << c.d << " " << c.op << " " << c.o;
}

// The destination as its own operand reads it as it stood before.
TEST(ElementWise, DestinationAsItsOwnOperand) {
  const struct {
    const char* op;
    const char* v;
    const char* want;
  } cases[] = {
      {"add", "{1, {2, 3}}", "{2,{4,6}}"},
      {"sub", "{1, {2.5, {3}}}", "{0,{0.0,{0}}}"},
      {"mul", "{-65536, {3}}", "{0,{9}}"},
      {"xor", "{2, 0.5}", "{0,0}"},
      {"add", "7", "14"},
  };
  for (const auto& c : cases) {
    TalObject v;
    make(&v, c.v);
    (v.*binary(c.op))(&v);
    EXPECT_EQ(show(v), c.want) << c.v << " " << c.op << " itself";
  }
}

// ---------------------------------------------------------------------------
// Messages and aborts

// Every binary operation, an integer or atom destination meeting a sequence,
// directly or at depth; a short sequence never turns a scalar into one.
TEST_F(Registers, ScalarMeetsSequenceAbortsWithTheOperationsWord) {
  const struct {
    const char* d;
    const char* o;
    const char* kind;
  } shapes[] = {
      {"5", "{1}", "integer"},
      {"2.5", "{}", "atom"},
      {"{1, 2, 3}", "{10, 20}", "integer"},
      {"{{2.5}, 1}", "{{1, 2}, 1}", "atom"},
  };
  for (const Op& op : kOps)
    for (const auto& s : shapes) {
      TalObject d, o;
      make(&d, s.d);
      make(&o, s.o);
      EXPECT_EQ(aborts([&] { (d.*op.fn)(&o); }),
                std::string("Can't ") + op.word + " " + s.kind + ", sequence\n")
          << s.d << " " << op.word << " " << s.o;
    }
}

// A failure midway leaves the elements before it changed, the rest as they
// were; integer division by 0 is a diagnostic, never a trap.
TEST_F(Registers, AbortsByZeroAndMidway) {
  const struct {
    const char* op;
    const char* d;
    const char* o;
    const char* message;
    const char* after;
  } cases[] = {
      {"div", "1", "0", "Can't div integer, 0\n", "1"},
      {"div", "-2147483648", "0", "Can't div integer, 0\n", "-2147483648"},
      {"remainder", "1", "0", "Can't remainder integer, 0\n", "1"},
      {"remainder", "6.5", "0", "Can't remainder x, 0", "6.5"},
      {"remainder", "6", "0.0", "Can't remainder x, 0", "6"},
      {"remainder", "6.0", "-0.0", "Can't remainder x, 0", "6.0"},
      {"div", "{10, 4, 7}", "{2, 0, 1}", "Can't div integer, 0\n", "{5,4,7}"},
      {"remainder", "{7.5, {4, 2.5}}", "{2, {3, 0}}", "Can't remainder x, 0", "{1.5,{1,2.5}}"},
      {"add", "{{1, 2}, 3, 4}", "{10, 20}", "Can't add integer, sequence\n", "{{11,22},3,4}"},
      {"mul", "{1.5, {2, {3}}}", "{{1}}", "Can't mul atom, sequence\n", "{1.5,{2,{3}}}"},
  };
  for (const auto& c : cases) {
    TalObject d, o;
    make(&d, c.d);
    make(&o, c.o);
    EXPECT_EQ(aborts([&] { (d.*binary(c.op))(&o); }), c.message) << c.d << " " << c.op << " " << c.o;
    EXPECT_EQ(show(d), c.after) << c.d << " " << c.op << " " << c.o;
  }
}

// ---------------------------------------------------------------------------
// Comparisons: the operations give their results

using Compare = int (TalObject::*)(const TalObject*) const;
const struct {
  const char* word;
  Compare fn;
} kRelations[] = {
    {"ce", &TalObject::ce}, {"cne", &TalObject::cne}, {"cl", &TalObject::cl},
    {"cg", &TalObject::cg}, {"cle", &TalObject::cle}, {"cge", &TalObject::cge},
};

// One row per pair of operands: what ce, cne, cl, cg, cle, cge give.
TEST_F(Registers, RelationalTable) {
  const struct {
    const char* l;
    const char* r;
    int want[6];  // ce cne cl cg cle cge
  } cases[] = {
      {"2", "2.5", {0, 1, 1, 0, 1, 0}},
      {"3.0", "3", {1, 0, 0, 0, 1, 1}},
      {"3", "3.0", {1, 0, 0, 0, 1, 1}},
      {"2147483647", "2147483647.0", {1, 0, 0, 0, 1, 1}},  // exact conversion
      {"2147483647", "2147483647.5", {0, 1, 1, 0, 1, 0}},
      {"0.0", "-0.0", {1, 0, 0, 0, 1, 1}},
      {"-0.0", "0", {1, 0, 0, 0, 1, 1}},
      {"-1", "1", {0, 1, 1, 0, 1, 0}},  // signed
      {"-2147483648", "2147483647", {0, 1, 1, 0, 1, 0}},
      {"7", "-7", {0, 1, 0, 1, 0, 1}},
      {"-inf", "-2147483648", {0, 1, 1, 0, 1, 0}},
      {"nan", "1", {0, 1, 0, 0, 0, 0}},
      {"1", "nan", {0, 1, 0, 0, 0, 0}},
      {"nan", "nan", {0, 1, 0, 0, 0, 0}},
      {"nan", "inf", {0, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    TalObject l, r;
    make(&l, c.l);
    make(&r, c.r);
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ((l.*kRelations[k].fn)(&r), c.want[k]) << c.l << " " << kRelations[k].word << " " << c.r;
  }
  EXPECT_EQ(printed(), "");
}

// A number on the left of a sequence aborts; a sequence on the left gives
// no result (the handler reports it).
TEST_F(Registers, RelationalMessages) {
  for (const auto& rel : kRelations) {
    std::string w = rel.word;
    TalObject i, a, s, e;
    make(&i, "1");
    make(&a, "2.5");
    make(&s, "{1}");
    make(&e, "{}");
    EXPECT_EQ(aborts([&] { (i.*rel.fn)(&s); }), "can't " + w + " integer, sequence.\n");
    EXPECT_EQ(aborts([&] { (a.*rel.fn)(&e); }), "can't " + w + " atom, sequence.\n");
    for (const TalObject* right : {&i, &a, &s}) EXPECT_EQ((s.*rel.fn)(right), -1);
  }
}

// cmp and equ: rows of left, right, cmp, equ.
TEST_F(Registers, CmpAndEqu) {
  const struct {
    const char* l;
    const char* r;
    int cmp, equ;
  } cases[] = {
      {"5", "5.0", 0, 0},
      {"-0.0", "0.0", 0, 0},
      {"2", "1", 1, 1},
      {"1", "2", -1, 1},
      {"-1", "1", -1, 1},
      {"nan", "1", 1, 1},
      {"1", "nan", 1, 1},
      {"nan", "nan", 1, 1},
      {"1", "{}", -1, 1},
      {"{}", "2.5", 1, 1},
      {"{1, 2, 3}", "{1, 5}", -1, 1},  // the first unequal pair decides
      {"{1, 7}", "{1, 5, 9}", 1, 1},
      {"{1, 2}", "{1, 2, 3}", -1, 1},  // equal pairs: the shorter is less
      {"{1, 2, 3}", "{1, 2}", 1, 1},
      {"{}", "{0}", -1, 1},
      {"{0}", "{}", 1, 1},
      {"{}", "{}", 0, 0},
      {"{1, 2.0}", "{1.0, 2}", 0, 0},
      {"{{1, 2}, 3}", "{{1, 2}, 3}", 0, 0},
      {"{{1, 2}, 0}", "{{1, 2, 3}, -5}", -1, 1},  // nested shorter decides first
      {"{{1, 2, 3}, 0}", "{{1, 2}, 5}", 1, 1},
      {"{{1, {}}}", "{{1, {0}}}", -1, 1},
      {"{1, {2}}", "{1, 2}", 1, 1},
      {"{1, 2}", "{1, {2}}", -1, 1},
      {"{nan}", "{nan}", 1, 1},
      {"{-1}", "{1}", -1, 1},
  };
  for (const auto& c : cases) {
    TalObject l, r;
    make(&l, c.l);
    make(&r, c.r);
    EXPECT_EQ(l.cmp(&r), c.cmp) << "cmp " << c.l << ", " << c.r;
    EXPECT_EQ(l.equ(&r), c.equ) << "equ " << c.l << ", " << c.r;
  }
  EXPECT_EQ(printed(), "");
}

TEST_F(Registers, KindTests) {
  const struct {
    const char* v;
    int isinteger, isatom, issequence;
  } cases[] = {
      {"7", 1, 1, 0},    {"4.0", 1, 1, 0},   {"-0.0", 1, 1, 0}, {"4.5", 0, 1, 0},
      {"-4.5", 0, 1, 0}, {"1e300", 1, 1, 0}, {"inf", 1, 1, 0},  {"-inf", 1, 1, 0},
      {"nan", 0, 1, 0},  {"{}", 0, 0, 1},    {"{1}", 0, 0, 1},  {"{{2.5}}", 0, 0, 1},
  };
  for (const auto& c : cases) {
    TalObject v;
    make(&v, c.v);
    EXPECT_EQ(TalObject::isinteger(&v), c.isinteger) << "isinteger " << c.v;
    EXPECT_EQ(TalObject::isatom(&v), c.isatom) << "isatom " << c.v;
    EXPECT_EQ(TalObject::issequence(&v), c.issequence) << "issequence " << c.v;
  }
}

// ---------------------------------------------------------------------------
// The handlers write the result register

constexpr int kCl = 66, kCle = 74, kCmp = 82, kEqu = 86, kIsInteger = 108, kIsAtom = 110, kIsSequence = 112;

// Operands are read before the register is written, which may be one of them.
TEST_F(Registers, ResultRegisterAsOperand) {
  TalObject seven, two, s;
  make(&seven, "7");
  make(&two, "2.5");
  make(&s, "{1, 3}");
  const struct {
    const char* before;
    int opcode;
    TalObject* left;  // null: the register
    TalObject* right;
    const char* after;
  } cases[] = {
      {"5", kCl, nullptr, &seven, "1"},
      {"5", kCle, &seven, nullptr, "0"},
      {"3", kCmp, nullptr, &two, "1"},
      {"2.5", kCmp, &two, nullptr, "0"},
      {"-1", kEqu, nullptr, nullptr, "0"},
      {"{1, 2}", kCmp, nullptr, &s, "-1"},
      {"{1, 2}", kCmp, &s, nullptr, "1"},
      {"{9}", kCl, &seven, &two, "0"},  // a sequence register is replaced
  };
  for (const auto& c : cases) {
    make(&reg, c.before);
    EXPECT_EQ(runRow(c.opcode, c.left ? c.left : &reg, c.right ? c.right : &reg), c.after)
        << instructions[opcodes[c.opcode].instruction].name << " with the register holding " << c.before;
  }
}

// A sequence on the left leaves the register as it was.
TEST_F(Registers, RelationalWithSequenceLeftKeepsTheRegister) {
  TalObject s, one;
  make(&s, "{1}");
  make(&one, "1");
  make(&reg, "{7, 8}");
  EXPECT_EQ(runRow(kCl, &s, &one), "{7,8}");
  EXPECT_EQ(printed(), "can't cl sequences.\n");
}

// The register is reset before the tested value is examined: whatever it
// held, a kind test writes an integer, and a test of the register itself
// examines the integer it has just become.
TEST_F(Registers, KindTestsWriteTheRegister) {
  TalObject half;
  make(&half, "4.5");
  for (const char* b : {"{1, {2}}", "{}", "4.5", "nan", "9"}) {
    make(&reg, b);
    EXPECT_EQ(runRow(kIsInteger, &half), "0") << b;
    make(&reg, b);
    EXPECT_EQ(runRow(kIsInteger, &reg), "1") << b;
    make(&reg, b);
    EXPECT_EQ(runRow(kIsAtom, &reg), "1") << b;
    make(&reg, b);
    EXPECT_EQ(runRow(kIsSequence, &reg), "0") << b;
  }
}

}  // namespace
