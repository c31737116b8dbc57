// The assembler and disassembler: the encoding choices byte for byte, operand
// row selection, literals, diagnostics (through the library and the real
// command lines), value formatting, and the text -> file -> text round trip.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "machine/machine.h"
#include "tools/text/assembler.h"
#include "tools/text/disassembler.h"

namespace {
// The machine the tests load into.
tal::Machine machine;
}  // namespace

using tal::text::assemble;
using tal::text::AssembleResult;
using tal::text::formatAtom;
using tal::text::formatValue;

namespace {

// Writes the bytes as two-digit lowercase hex separated by single spaces, so a failed comparison
// prints as readable text. Empty input gives an empty string.
std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    // The separator is chosen by whether anything has been written yet, so there is no leading or
    // trailing space. Four chars hold the longest piece: a space, two digits and the terminating
    // NUL.
    std::snprintf(buf, sizeof buf, s.empty() ? "%02x" : " %02x", x);
    s += buf;
  }
  return s;
}

// Joins the messages with newlines between them and none at the end, the form in which the tests
// spell their expected text. Because the whole string is compared, an extra diagnostic fails a
// test just as a missing one does.
std::string diagnostics(const AssembleResult& r) {
  std::string s;
  for (const auto& d : r.diagnostics) {
    if (!s.empty()) s += '\n';
    s += d.str();
  }
  return s;
}

// For texts that must assemble. The check is an EXPECT because a gtest ASSERT cannot be used in a
// function that returns a value. After a failure the test therefore goes on with whatever bytes
// came back, and the log holds the source and its diagnostics.
std::vector<uint8_t> assembleOk(const std::string& text) {
  AssembleResult r = assemble(text, "t.tasm");
  EXPECT_TRUE(r.ok) << text << "\n" << diagnostics(r);
  return r.bytes;
}

// Loads the assembled text with the machine's loader and formats operand 0 of
// routine 0's first instruction.
std::string firstOperand(const std::string& text) {
  // The operand is turned into a string of its own before the reset, since the machine is shared
  // by the tests of this file and has to be handed on without this program. Text that has no
  // .routine line lands in routine 0, which is why a lone push is enough here.
  std::vector<uint8_t> b = assembleOk(text);
  tal::loadProgram(machine, b.data(), b.size());
  std::string s = formatValue(*machine.routines[0].code[0].args[0]);
  machine.reset();
  return s;
}

// A source text and what is expected of it. The second field is hex bytes in the encoding test,
// but the formatted value of the operand in the literal test.
struct Bytes {
  const char* text;
  const char* bytes;
};

// Compares whole program files, so the header, the routine order and the operand encoding are
// pinned along with the opcodes. A change to any of these bytes changes the file format and not
// just this table.
TEST(Assembler, EncodesByteForByte) {
  // The first row reads: 00 variables, 00 routines besides routine 0, 01 03 for three
  // instructions. Then 66 is push, 08 01 02 opens a sequence of two elements, 01 48 and 01 69 are
  // 'H' and 'i', 6a 01 01 is oscall 1 and 63 is end. In the second row 1000 is 02 e8 03: a length
  // marker, then the magnitude with its low byte first.
  const Bytes cases[] = {
      {"push \"Hi\"\noscall 1\nend\n", "00 00 01 03 66 08 01 02 01 48 01 69 6a 01 01 63"},
      {".vars 3\nmov v3, 1000\nend\n", "01 03 00 01 02 01 01 03 02 e8 03 63"},
      // Counts and variable numbers: bare bytes but for 1-3 and 5-7.
      {".vars 4\npush v4\n", "04 00 01 01 67 04"},
      {".vars 300\npush v300\n", "02 2c 01 00 01 01 67 02 2c 01"},
      {".vars 70000\n.routine main\n", "03 70 11 01 00 00 00"},
      // Value encoding of every integer range.
      {"push 255\npush 256\npush -1\npush -256\npush 65536\npush -2147483648\n",
       "00 00 01 06 66 01 ff 66 02 00 01 66 05 01 66 06 00 01 66 03 00 00 01 00 66 03 00 00 00 80"},
      {"push {2.5, {}}\n", "00 00 01 01 66 08 01 02 04 00 00 20 40 08 00"},
      // The row follows the operand kinds.
      {".vars 3\nmov v3, v2\nce 1, v2\nloop: cjmp loop, v2\n",
       "01 03 00 01 03 02 01 03 01 02 3c 01 01 01 02 61 01 03 01 02"},
      // Routines 1..N, then 0; a name takes the lowest number no routine claims.
      {".routine a\nret\n.routine 1\nend\n.routine main\ncall a\n",
       "00 01 02 01 01 63 01 01 5a 01 01 5b 01 02"},
      {".routine main\ncall 1\n.routine show\nret\n", "00 01 01 01 01 5a 01 01 5b 01 01"},
  };
  // In the row with routine a, number 1 is claimed outright, so a becomes 2. The file then holds
  // routine 1 (01 01 63), routine 2 (01 01 5a) and last routine 0, whose call a is 5b 01 02.
  for (const Bytes& c : cases) EXPECT_EQ(hex(assembleOk(c.text)), c.bytes) << c.text;
}

// Goes through assembler, loader and formatter, so the right-hand side is the canonical spelling
// and may differ from the source. Hex integers are 32-bit patterns, hence 0xFFFFFFFF gives -1, and
// integer -0 is plain 0. Atoms are rounded to single precision: 16777217.0 is 2^24 + 1, which a
// float cannot hold, and comes back as 16777216.0. An empty string is the empty sequence {}.
TEST(Assembler, ReadsEveryLiteralForm) {
  const Bytes cases[] = {
      {"push 'A'", "65"},
      {"push '\\x7F'", "127"},
      {"push -0x10", "-16"},
      {"push 0xFFFFFFFF", "-1"},
      {"push 0x80000000", "-2147483648"},
      {"push {'\\n', 0, -0}", "{10, 0, 0}"},
      {"push \"\xC3\xA9\\0\"", "{195, 169, 0}"},  // UTF-8 bytes of the source
      {"push \"a\\\"b\\\\\\t\"", "\"a\\\"b\\\\\\t\""},
      {"push atom:0x3F800000", "1.0"},
      {"push atom:0x7FC00001", "atom:0x7FC00001"},
      {"push -nan", "-nan"},
      {"push {inf, -inf, -0.0, 1.5E-3}", "{inf, -inf, -0.0, 0.001500000013038516}"},
      {"push 1e39", "inf"},
      {"push 16777217.0", "16777216.0"},
      {"push {{}, {{1}}, \"\"}", "{{}, {{1}}, {}}"},
  };
  for (const Bytes& c : cases) EXPECT_EQ(firstOperand(c.text), c.bytes) << c.text;
}

// The expected bytes start with 01 03, three variables, though the text has no .vars line. Routine
// 1 comes first, with its own loop at instruction 1 (5d 01 01). In routine 0 the same name is
// instruction 2 (5d 01 02), and end_ is 4, one past the last of its three instructions.
TEST(Assembler, NamesVariablesAndLabels) {
  // .var names, label numbers that count every instruction, labels local to
  // their routine, a label after the last instruction.
  EXPECT_EQ(
      hex(assembleOk(".var i 2\n.var j v3\nmov i, j\nloop: jmp loop\njmp end_\nend_:\n.routine 1\nloop: jmp "
                     "loop\n")),
      "01 03 01 01 01 01 5d 01 01 01 03 02 01 02 01 03 5d 01 02 5d 01 04");
}

// A text that must be refused and its complete diagnostics, joined by newlines as the helper above
// joins them.
struct Bad {
  const char* text;
  const char* diagnostics;
};

// Positions are line:column, both counted from 1, and point at the offending token rather than the
// start of the line: in "push {1 2}" the stray 2 is column 9, and a bad escape is placed at its
// backslash inside the string. Mistakes in the operand count are placed at the mnemonic. With only
// routines 3 and 0 declared, 1 and 2 are absent, so the message names 1 and counts one more.
TEST(Assembler, ReportsErrorsWithPositions) {
  const Bad cases[] = {
      {"frob v1", "t.tasm:1:1: error: unknown instruction 'frob'"},
      // Typos get the nearest mnemonic: a swapped pair, a letter more or less.
      {"mvo v1, 2", "t.tasm:1:1: error: unknown instruction 'mvo'; did you mean 'mov'?"},
      {"ADDD v1, 2", "t.tasm:1:1: error: unknown instruction 'ADDD'; did you mean 'add'?"},
      {"pussh 1", "t.tasm:1:1: error: unknown instruction 'pussh'; did you mean 'push'?"},
      {"x v1", "t.tasm:1:1: error: unknown instruction 'x'"},
      {"jmp other\n.routine helper\nother: ret",
       "t.tasm:1:5: error: label 'other' is in routine 'helper'; jumps stay within their routine"},
      {".routine 1\nback: ret\n.routine main\njmp back",
       "t.tasm:4:5: error: label 'back' is in routine 1; jumps stay within their routine"},
      {"top: mov top, 1",
       "t.tasm:1:10: error: 'top' is a label, not a variable (variables are v1, v2, ... or a .var name)"},
      {"push show\n.routine show\nret",
       "t.tasm:1:6: error: 'show' is a routine, not a variable (variables are v1, v2, ... or a .var name)"},
      {"  not 5",
       "t.tasm:1:7: error: operand 1 of 'not' is a destination and must be a variable, not a literal; "
       "expected: not "
       "<variable>"},
      {"pop v1, v2", "t.tasm:1:1: error: 'pop' takes 1 operand, not 2; expected: pop <variable>"},
      {"ret 1", "t.tasm:1:1: error: 'ret' takes 0 operands, not 1; expected: ret (no operands)"},
      {"jmp nowhere", "t.tasm:1:5: error: undefined label 'nowhere'"},
      {"call nobody", "t.tasm:1:6: error: undefined routine 'nobody'"},
      {"ce 1, nothing",
       "t.tasm:1:7: error: 'nothing' is not a variable (variables are v1, v2, ... or a .var name)"},
      {"push 1.", "t.tasm:1:6: error: malformed number '1.': a digit must follow the point"},
      {"push .5", "t.tasm:1:6: error: malformed number '.5': write a digit before the point"},
      {"push 12ab", "t.tasm:1:6: error: malformed number '12ab'"},
      {"push \"abc", "t.tasm:1:6: error: unterminated string"},
      {"push {1, {2}", "t.tasm:1:6: error: unterminated sequence"},
      {"push {1 2}", "t.tasm:1:9: error: expected ',' or '}' in a sequence, found '2'"},
      {"push \"\\q\"", "t.tasm:1:7: error: bad escape '\\q' (known: \\n \\t \\r \\0 \\\\ \\\" \\' \\xHH)"},
      {"push 'ab'", "t.tasm:1:6: error: a character literal holds one byte"},
      {"push 2147483648", "t.tasm:1:6: error: integer 2147483648 is out of range (-2147483648..2147483647)"},
      {"push -2147483649",
       "t.tasm:1:6: error: integer -2147483649 is out of range (-2147483648..2147483647)"},
      {"push 0x100000000", "t.tasm:1:6: error: integer 0x100000000 is out of range (0xFFFFFFFF at most)"},
      {"push v0", "t.tasm:1:6: error: variable 0 does not exist: variables are numbered from 1"},
      {".vars 2\npush v3", "t.tasm:2:6: error: variable v3 is above the declared .vars 2"},
      {"a: end\na: end", "t.tasm:2:1: error: duplicate label 'a' (first defined at line 1)"},
      {".routine 1\nend\n.routine 1\n.routine main",
       "t.tasm:3:1: error: routine 1 is already declared at line 1"},
      {".routine f\nend\n.routine f\n.routine main",
       "t.tasm:3:10: error: routine 'f' is already declared at line 1"},
      {"end\n.routine main",
       "t.tasm:2:1: error: routine 0 is already given by the instructions before the first .routine"},
      {".routine 3\n.routine main",
       "t.tasm:1:1: error: routine 1 is missing (and 1 more): routines must be numbered 0..3 without gaps"},
      {".var x 1\nx: end", "t.tasm:2:1: error: label 'x' is also a variable name"},
      // Every error of a text, in text order, after the ones of earlier lines.
      {"mov 3, v1\nfrob\npush \"x\\y\"\njmp far\npush 1.5.2",
       "t.tasm:1:5: error: operand 1 of 'mov' is a destination and must be a variable, not a literal; "
       "expected: mov "
       "<variable>, <literal or variable>\n"
       "t.tasm:2:1: error: unknown instruction 'frob'\n"
       "t.tasm:3:8: error: bad escape '\\y' (known: \\n \\t \\r \\0 \\\\ \\\" \\' \\xHH)\n"
       "t.tasm:4:5: error: undefined label 'far'\n"
       "t.tasm:5:6: error: malformed number '1.5.2'"},
  };
  // A refused text must also give no bytes, so that a caller cannot take a partly encoded program
  // for a finished one.
  for (const Bad& c : cases) {
    AssembleResult r = assemble(c.text, "t.tasm");
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_TRUE(r.bytes.empty()) << c.text;
    EXPECT_EQ(diagnostics(r), c.diagnostics) << c.text;
  }
}

// A warning leaves the result ok and the bytes in place. 2.5 is a float32 value and passes
// silently. 0.10000000149011612 does too, because read as a double it equals the float nearest to
// 0.1. The formatter prints atoms in that form, so disassembled text can be assembled again
// without new warnings.
TEST(Assembler, WarnsWhenAnAtomIsNotExactInSinglePrecision) {
  AssembleResult r =
      assemble("push 0.1\npush {2.5, 1e39}\npush 1e-50\npush 0.10000000149011612\nend\n", "t.tasm");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(
      diagnostics(r),
      "t.tasm:1:6: warning: 0.1 is not exact in single precision; stored as 0.100000001490116119384765625\n"
      "t.tasm:2:12: warning: 1e39 is outside the single-precision range; stored as inf\n"
      "t.tasm:3:6: warning: 1e-50 is too small for single precision; stored as 0");
  // 0.1 is stored rounded to the nearest float32 (after 00 00 01 05 66).
  EXPECT_EQ(hex(std::vector<uint8_t>(r.bytes.begin() + 5, r.bytes.begin() + 10)), "04 cd cc cc 3d");
}

// Shortest is meant for the value as a double, not as a float: 0.1f prints as 0.10000000149011612,
// since "0.1" would read back as a different double.
TEST(Formatting, AtomsAreTheShortestDecimalThatReadsBack) {
  EXPECT_EQ(formatAtom(0.1f), "0.10000000149011612");
  EXPECT_EQ(formatAtom(2.5), "2.5");
  EXPECT_EQ(formatAtom(100.0), "100.0");
  EXPECT_EQ(formatAtom(-0.0), "-0.0");
  EXPECT_EQ(formatAtom(1e20f), "1.0000000200408773e+20");
  EXPECT_EQ(formatAtom(-HUGE_VAL), "-inf");
  EXPECT_EQ(formatAtom(std::nan("")), "nan");
  // The list takes in both ends of the float range, the smallest subnormal (1e-45f) and the
  // largest finite value (3.4028235e38f). The comparison is exact on purpose, as a tolerance would
  // hide a lost digit.
  for (float f : {0.1f, 1.0f / 3, 1e-45f, 3.4028235e38f, -7.25e-20f, 6.02e23f, 0.3f}) {
    double d = f;
    std::string s = formatAtom(d);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
    // A finite atom needs a point or an exponent in its text. Without one, 100.0 would print as
    // 100 and be assembled as an integer.
    EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
  }
}

// The limit counts characters of the formatted text, quotes and braces included, and the ellipsis
// (E2 80 A6 in UTF-8) comes on top of it. With 3, "Hello" keeps its opening quote and He. With 7
// it fits exactly and is not cut. With 8, the nested value stops after the space that follows the
// inner 2.
TEST(Formatting, ValuesAreCutAtMaxChars) {
  std::vector<uint8_t> b = assembleOk("push \"Hello\"\npush {1, {2, 3}, 4}\n");
  tal::loadProgram(machine, b.data(), b.size());
  const tal::TalObject& hello = *machine.routines[0].code[0].args[0];
  const tal::TalObject& nested = *machine.routines[0].code[1].args[0];
  EXPECT_EQ(formatValue(hello, 3), "\"He\xE2\x80\xA6");
  EXPECT_EQ(formatValue(hello, 7), "\"Hello\"");
  EXPECT_EQ(formatValue(nested, 8), "{1, {2, \xE2\x80\xA6");
  EXPECT_EQ(formatValue(nested), "{1, {2, 3}, 4}");
  machine.reset();
}

// Untrusted bytes on their way to a terminal: UTF-8 kept, controls and what
// is not UTF-8 written \xHH byte by byte.
TEST(Formatting, EscapedTextKeepsUtf8AndNothingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain\ttext", "plain\ttext"},
      {"\x1b[2J\x07\x7f", "\\x1B[2J\\x07\\x7F"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9"},  // 3-, 4-, 2-byte
      {"\xc2\x9b\xc2\x80\xc2\xa0", "\\xC2\\x9B\\xC2\\x80\xc2\xa0"},    // C1 controls; U+00A0 kept
      {"\xff\xc0\xaf", "\\xFF\\xC0\\xAF"},                             // no such bytes; overlong
      {"\xe0\x80\xaf\xed\xa0\x80", "\\xE0\\x80\\xAF\\xED\\xA0\\x80"},  // overlong; surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},                    // beyond U+10FFFF
      {"\xe2\x82", "\\xE2\\x82"},                                      // cut short
      {"\xe2\x82x", "\\xE2\\x82x"},
  };
  // Escaping goes byte by byte and then resumes: in the last row E2 82 is an unfinished character,
  // so both bytes are escaped, while the x that interrupts it is kept as ordinary text.
  for (const Case& c : cases) EXPECT_EQ(tal::escapeText(c.in), c.out) << c.in;
}

// An immediate in a line that names its instruction: cut, with its length.
TEST(Formatting, CutImmediatesShowTheirLength) {
  std::vector<uint8_t> b = assembleOk("push {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}\nend\n");
  tal::loadProgram(machine, b.data(), b.size());
  // Routine and instruction are zero-based indexes here, unlike the numbers in disassembled text,
  // which start at 1. The limit of 12 applies to the operand alone: "{1, 2, 3, 4," is 12
  // characters, and the mnemonic is not counted. Without a limit the value is printed whole and no
  // length is added.
  EXPECT_EQ(tal::formatInstruction(machine, 0, 0, 12), "push {1, 2, 3, 4,\xE2\x80\xA6 (15 elements)");
  EXPECT_EQ(tal::formatInstruction(machine, 0, 0),
            "push {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}");
  machine.reset();
}

// At 200000 levels, one stack frame per level would be likely to exhaust an ordinary thread stack,
// so parsing, encoding, decoding and printing are each put to the test. The disassembler works
// from the bytes directly, without the shared machine. The literal must come out uncut, and the
// text must assemble to the same bytes.
TEST(Formatting, DeepNestingNeedsNoRecursion) {
  const int depth = 200000;
  std::string lit = std::string(depth, '{') + "\"x\"" + std::string(depth, '}');
  std::vector<uint8_t> b = assembleOk("push " + lit + "\n");
  std::string text = tal::text::disassemble(b.data(), b.size());
  EXPECT_NE(text.find("    push " + lit + " ; 1\n"), std::string::npos);
  EXPECT_EQ(assembleOk(text), b);
}

// ---- The command lines -----------------------------------------------------

class Tools : public ::testing::Test {
 protected:
  // Gives each test a fresh directory. mkdtemp overwrites the X's in place, so the template has to
  // be a writable array and not a pointer to a literal. The fatal assertion keeps the test body
  // from running without a directory.
  void SetUp() override {
    char tmpl[] = "/tmp/asm_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream is closed at the end of the statement, so the content is on disk before a
  // tool is started. Binary mode keeps the bytes as given.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, so a missing output shows up as a
  // failed comparison.
  std::string read(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
  // Runs a tool of the build with stdout and stderr to files; the exit status.
  int tool(const std::string& name, const std::string& args, const std::string& tag = "x") const {
    // The command changes into the test's directory first, so file names in args are relative and
    // appear that way in the messages, and the .out and .err files land there too. A second call
    // with the same tag overwrites the first one's output; tests that compare runs give each its
    // own tag. Standard input is empty, so nothing can wait for a terminal.
    std::string cmd = "cd " + dir_ + " && " TAL_TOOL_DIR "/" + name + " " + args + " >" + tag + ".out 2>" +
                      tag + ".err </dev/null";
    int st = std::system(cmd.c_str());
    // Follows the shell's convention for a death by signal, 128 plus the signal number, whether it
    // is the shell that reports it or the shell's own process that dies. An abort (signal 6) is
    // 134 either way.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  std::string dir_;
};

TEST_F(Tools, ErrorsGoToStderrAndNoFileIsWritten) {
  // One mistake per line, so the output also shows that assembly goes on after an error. The
  // underline is as long as the token, four marks for frob and seven for nowhere, and the quoted
  // line keeps its indentation and comment.
  write("bad.tasm", "  frob v1\nnot 5 ; comment\njmp nowhere\npush {1, \"ab\n");
  EXPECT_EQ(tool("assemble", "bad.tasm"), 1);
  // Each with its source line and a caret under the place.
  EXPECT_EQ(read("x.err"),
            "bad.tasm:1:3: error: unknown instruction 'frob'\n"
            "    1 |   frob v1\n"
            "      |   ^~~~\n"
            "bad.tasm:2:5: error: operand 1 of 'not' is a destination and must be a variable, not a literal; "
            "expected: not <variable>\n"
            "    2 | not 5 ; comment\n"
            "      |     ^\n"
            "bad.tasm:3:5: error: undefined label 'nowhere'\n"
            "    3 | jmp nowhere\n"
            "      |     ^~~~~~~\n"
            "bad.tasm:4:10: error: unterminated string\n"
            "    4 | push {1, \"ab\n"
            "      |          ^\n");
  // Checked for the default name, the input's with .bin in place of .tasm, and below for a name
  // given with -o.
  EXPECT_FALSE(exists("bad.bin"));
  EXPECT_EQ(tool("assemble", "bad.tasm -o out.bin"), 1);
  EXPECT_FALSE(exists("out.bin"));
}

TEST_F(Tools, WarningsStillWriteTheFile) {
  write("w.tasm", "push 0.1\noscall 1\nend\n");
  EXPECT_EQ(tool("assemble", "w.tasm"), 0);
  EXPECT_EQ(
      read("x.err"),
      "w.tasm:1:6: warning: 0.1 is not exact in single precision; stored as 0.100000001490116119384765625\n"
      "    1 | push 0.1\n"
      "      |      ^~~\n");
  // The program, then its debug section; -s writes the program alone.
  std::string full = read("w.bin");
  // The program is 14 bytes long: 4 of header and instruction count, 6 for push 0.1 (66, 04 and
  // the float), 3 for oscall 1 and 1 for end. The debug section starts right behind it with its
  // tag. This offset has to follow any change to the text above.
  EXPECT_EQ(full.substr(14, 6), "TALDBG");
  EXPECT_EQ(tool("assemble", "-s w.tasm -o s.bin"), 0);
  EXPECT_EQ(read("s.bin"), full.substr(0, 14));
}

// Status 2 is for a wrong command line, 1 for a bad input and 0 for help that was asked for. None
// of the files named here exist, so the arguments are judged before any file is opened.
TEST_F(Tools, BadArgumentsGiveUsage) {
  EXPECT_EQ(tool("assemble", ""), 2);
  EXPECT_EQ(read("x.err"), "assemble: no input file\nusage: assemble [options] in.tasm\n");
  EXPECT_EQ(tool("assemble", "a.tasm -o"), 2);
  EXPECT_EQ(tool("disassemble", "a.bin b.bin"), 2);
  EXPECT_EQ(read("x.err"),
            "disassemble: unexpected argument 'b.bin'\nusage: disassemble [options] file.bin\n");
  EXPECT_EQ(tool("disassemble", "--help"), 0);
}

TEST_F(Tools, MalformedFileIsReportedAsRunReportsIt) {
  // Routine 0 claims 3 instructions; the file ends inside the second. The
  // line run prints, and on standard error after the tool's and the file's
  // names.
  write("cut.bin", std::string("\x01\x03\x00\x01\x03\x02\x01\x01\x03\x02\xe8", 11));
  EXPECT_EQ(tool("run", "cut.bin", "run"), 1);
  std::string ran = read("run.out");
  // Takes the last line with its newline. The search starts at the second-to-last character to
  // pass over the final newline. If there is only one line, rfind returns npos, and adding 1 wraps
  // to 0, which takes the whole output.
  std::string last = ran.substr(ran.rfind('\n', ran.size() - 2) + 1);
  EXPECT_EQ(tool("disassemble", "cut.bin"), 1);
  EXPECT_EQ(read("x.err"), "disassemble: cut.bin: " + last);
  EXPECT_EQ(read("run.err"), "run: cut.bin: " + last);
  // A match at position 0 with the search limited to 0 is a test for the prefix. It keeps the two
  // comparisons above from passing on an empty or unrelated line.
  EXPECT_EQ(last.rfind("Malformed program file at byte", 0), 0u) << last;
}

// A program using every operand form: destinations, immediates and variables
// in each slot, labels by name and by number, jumps through a variable and
// outside the routine, routines by name, number and variable, and every
// literal form; signalling NaNs, text with bytes outside ASCII, and notbits
// with operands that name no variable.
const char kEveryForm[] = R"(; every operand form
.vars 7
.var n 1
.var acc 2
.var flag 3
.var target 4
.var seq 5
.var rt v6

.routine main
        setrv flag
        mov n, 3
        mov acc, {}
loop:   append acc, n
        sub n, 1
        cg n, 0
        cjmp loop, flag
        push acc
        call show
        mov seq, {1, {2, {3, {}}}, "ab\n", 2.5, -0.5, 1e10, 0.10000000149011612, inf, -inf, nan, -nan, atom:0x7FC00001, 'A', 0x1F, -0x10, 0xFFFFFFFF, -2147483648, 70000}
        mov v7, {atom:0x7F800001, atom:0xFFA00001, "caf\xC3\xA9\x01", "\x01\x02", {1, 2, 3}}
        notbits 2.5
        notbits {1}
        notbits 0
        notbits acc
        mov n, 2
        movdi seq, 99, 1
        movdi seq, n, 3
        movdi seq, 7, n
        movdi seq, n, n
        push seq
        call 1
        ce 1, n
        ce n, 2
        ce n, n
        ce 1, 1
        call jumps
        mov rt, 2
        call rt
        push {"done", 1.5}
        oscall 1
        err "stop"

.routine show
        oscall 1
        ret

.routine 2
        push "in two"
        call show
        jmp skip
        ret
skip:   push {}
        oscall 1
        ret

.routine jumps
        mov target, 5
        jmp 4
        end
        jmp target
        cjmp 100, 0
        add v7, 1.5
        push v7
        call show
        mov target, 11
        cjmp target, flag
        ret
)";

// The path is every.tasm, every.bin, d1.tasm, again.bin and then text again as d2. With -s no
// names are stored, so the second half works on numbers alone: show takes 1, 2 is claimed in the
// text, and jumps becomes routine 3.
TEST_F(Tools, RoundTripRunsTheSameAndReadsTheSame) {
  write("every.tasm", kEveryForm);
  ASSERT_EQ(tool("assemble", "-s every.tasm", "a1"), 0) << read("a1.err");
  // The one warning: a jump out of its routine, which the text makes on
  // purpose.
  EXPECT_EQ(read("a1.err"),
            "every.tasm:62:14: warning: jump target 100 is outside routine 'jumps' (instructions 1..11)\n"
            "   62 |         cjmp 100, 0\n"
            "      |              ^~~\n");
  // The exit status is kept only to be compared with the second run's. Finding "in two" in the
  // output shows that the program really got into routine 2; otherwise two runs that failed early
  // would agree and prove nothing.
  int status = tool("run", "every.bin", "r1");
  EXPECT_NE(read("r1.out").find("in two"), std::string::npos);

  ASSERT_EQ(tool("disassemble", "every.bin -o d1.tasm"), 0);
  ASSERT_EQ(tool("assemble", "-s d1.tasm -o again.bin", "a2"), 0) << read("a2.err");
  // The printed atoms are exact: the same one warning, nothing else.
  std::string again = read("a2.err");
  EXPECT_EQ(again.substr(0, again.find('\n')),
            "d1.tasm:24:10: warning: jump target 100 is outside routine 3 (instructions 1..11)");
  // Three lines make up one warning: the message, the quoted source line and the caret line.
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 3);
  ASSERT_EQ(tool("disassemble", "again.bin", "d2"), 0);
  // Text equality shows that disassembling is stable, and byte equality on the next line that
  // nothing was lost on the way. The runs after that compare behaviour, standard error included.
  EXPECT_EQ(read("d2.out"), read("d1.tasm"));
  EXPECT_EQ(read("again.bin"), read("every.bin"));
  EXPECT_EQ(tool("run", "again.bin", "r2"), status);
  EXPECT_EQ(read("r2.out"), read("r1.out"));
  EXPECT_EQ(read("r2.err"), read("r1.err"));

  // Labels where immediate jumps land; other targets stay literals.
  std::string text = read("d1.tasm");
  // L4 occurs in two routines, since labels are made from the instruction number and are local to
  // a routine: append is instruction 4 of main and jmp v4 is instruction 4 of routine 3. The
  // target 100 lies outside its routine and stays a number. The element written "\x01\x02" in the
  // source comes back as {1, 2}, the same value in another spelling.
  for (const char* line :
       {"\n.routine 3\n    mov v4, 5            ; 1\n    jmp L4               ; 2\n",
        "L4:\n    jmp v4               ; 4\n    cjmp 100, 0          ; 5\n",
        "L4:\n    append v2, v1        ; 4\n", "    call v6              ; 29\n",
        "    mov v7, {atom:0x7F800001, atom:0xFFA00001, \"caf\\xC3\\xA9\\x01\", {1, 2}, {1, 2, 3}}",
        "    notbits 2.5          ; 12\n    notbits {1}          ; 13\n"
        "    notbits 0            ; 14\n    notbits v2           ; 15\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

TEST_F(Tools, ADamagedSectionGetsOneWarningAndChangesNothing) {
  write("p.tasm", ".var x 1\nmov x, 3\npush x\noscall 1\nend\n");
  ASSERT_EQ(tool("assemble", "-s p.tasm -o s.bin"), 0);
  ASSERT_EQ(tool("assemble", "p.tasm -o full.bin"), 0);
  std::string full = read("full.bin");
  // Dropping the last byte damages only the debug section, which follows the program, so the
  // instructions are still complete.
  write("cut.bin", full.substr(0, full.size() - 1));
  EXPECT_EQ(tool("disassemble", "s.bin", "ds"), 0);
  EXPECT_EQ(tool("disassemble", "cut.bin", "dc"), 0);
  // The output equals that of the stripped file, so a damaged section is ignored as a whole: not
  // even the name x, which is declared in the source, is taken from it.
  EXPECT_EQ(read("dc.out"), read("ds.out"));
  EXPECT_EQ(read("dc.err"), "disassemble: cut.bin: warning: debug section ignored: it is truncated\n");
  EXPECT_EQ(tool("run", "s.bin", "rs"), 0);
  EXPECT_EQ(tool("run", "cut.bin", "rc"), 0);
  EXPECT_EQ(read("rc.out"), read("rs.out"));
  EXPECT_EQ(read("rc.err"), "run: cut.bin: warning: debug section ignored: it is truncated\n");
}

// The same round trip with the debug section left in. The stripped file is built only to learn
// where the program ends inside the full one.
TEST_F(Tools, RoundTripKeepsNames) {
  write("every.tasm", kEveryForm);
  ASSERT_EQ(tool("assemble", "-s every.tasm -o stripped.bin"), 0);
  ASSERT_EQ(tool("assemble", "every.tasm", "a1"), 0) << read("a1.err");
  ASSERT_EQ(tool("disassemble", "every.bin -o d1.tasm"), 0);
  ASSERT_EQ(tool("assemble", "d1.tasm -o again.bin", "a2"), 0) << read("a2.err");
  ASSERT_EQ(tool("disassemble", "again.bin", "d2"), 0);
  EXPECT_EQ(read("d2.out"), read("d1.tasm"));
  // The same program; only the section differs (file name, lines).
  std::string stripped = read("stripped.bin");
  // Six is the length of the section's tag. The comparison stops there because what follows
  // records the source file, and that is d1.tasm here instead of every.tasm.
  EXPECT_EQ(read("again.bin").substr(0, stripped.size() + 6), stripped + "TALDBG");
  std::string text = read("d1.tasm");
  // Names from the source come back for variables, routines and labels, and show is printed with
  // its number 1. The source wrote jmp 4 without a label, so that jump still gets the made-up L4
  // next to the real names.
  for (const char* line :
       {".var n 1\n.var acc 2\n", ".var rt 6\n", "\n.routine show 1\n", "\n.routine main\n",
        "loop:\n    append acc, n        ; 4\n", "    cjmp loop, flag      ; 7\n",
        "    call show            ; 9\n", "    call rt              ; 29\n", "skip:\n    push {}",
        "    jmp L4               ; 2\n", "    jmp target           ; 4\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

}  // namespace
