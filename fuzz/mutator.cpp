// The fuzz target's mutator: besides libFuzzer's own byte mutations, it
// edits a program as text (the disassembler's, assembled back) so that the
// inputs reach what byte flips seldom build: loops whose variables change
// kind on some iteration, calls passing values on the stack, and traffic in
// and out of sequence elements (the paths the native tier compiles inline).
// Half the time libFuzzer mutates the bytes; otherwise the program is
// disassembled, given one to three of the edits below, and assembled again
// (a fresh program when the input does not load).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/text/assembler.h"
#include "tools/text/disassembler.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using Rng = std::minstd_rand;

int pick(Rng& rng, int n) {
  return static_cast<int>(rng() % static_cast<unsigned>(n));
}

struct Program {
  int vars = 0;
  std::vector<std::string> lines;
  int labels = 0;  // fresh labels made here: "mN"
};

std::string var(Rng& rng, const Program& p) {
  return "v" + std::to_string(1 + pick(rng, p.vars));
}

std::string literal(Rng& rng) {
  static const char* const kLiterals[] = {
      "0",           "1",          "-1",        "7",          "2147483647",
      "-2147483648", "2.5",        "-0.0",      "0.0",        "1e300",
      "nan",         "{}",         "{1, 2, 3}", "{1.5, 2.5}", "{1, {2, 3}, 4}",
      "{{1}, {2}}",  "{0.5, {1}}", "\"ab\""};
  return kLiterals[pick(rng, sizeof kLiterals / sizeof *kLiterals)];
}

std::string operand(Rng& rng, const Program& p) {
  return pick(rng, 3) ? var(rng, p) : literal(rng);
}

std::string index(Rng& rng, const Program& p) {
  return pick(rng, 2) ? var(rng, p) : std::to_string(pick(rng, 4));
}

// One instruction that moves values between kinds, sequences and the stack.
std::string instruction(Rng& rng, const Program& p) {
  static const char* const kBinary[] = {"mov", "add", "mul", "sub", "div", "remainder", "append", "cl"};
  std::string a = var(rng, p), b = operand(rng, p);
  switch (pick(rng, 8)) {
    case 0:
      return " movsi " + a + ", " + var(rng, p) + ", " + index(rng, p);
    case 1:
      return " movdi " + a + ", " + b + ", " + index(rng, p);
    case 2:
      return " movdi " + a + ", " + a + ", " + index(rng, p);  // an element receives its own sequence
    case 3:
      return " movlen " + a + ", " + var(rng, p);
    case 4:
      return pick(rng, 2) ? " push " + b : " pop " + a;
    case 5:
      return " sqrt " + a;
    case 6:
      return " mov " + a + ", " + literal(rng);
    default:
      return std::string(" ") + kBinary[pick(rng, 8)] + " " + a + ", " + b;
  }
}

// A counted loop whose body changes kinds, and on one iteration (k = 0, 1
// or the last) gives a variable another kind.
std::vector<std::string> loop(Rng& rng, Program& p) {
  std::string c = var(rng, p), r = var(rng, p), x = var(rng, p);
  std::string head = "m" + std::to_string(p.labels++), skip = "m" + std::to_string(p.labels++);
  int n = 1 + pick(rng, 6);
  std::vector<std::string> out = {" setrv " + r, " mov " + c + ", 0", head + ":"};
  // Bodies long enough to run out of registers now and then.
  for (int k = pick(rng, 8) + 1; k > 0; --k) out.push_back(instruction(rng, p));
  out.push_back(" cne " + c + ", " + std::to_string(pick(rng, 3) == 2 ? n - 1 : pick(rng, 2)));
  out.push_back(" cjmp " + skip + ", " + r);
  out.push_back(" mov " + x + ", " + literal(rng));
  out.push_back(skip + ":");
  for (int k = pick(rng, 3); k > 0; --k) out.push_back(instruction(rng, p));
  out.push_back(" add " + c + ", 1");
  out.push_back(" cl " + c + ", " + std::to_string(n));
  out.push_back(" cjmp " + head + ", " + r);
  return out;
}

// Splits the text into its routines' bodies: where each `.routine` line is.
std::vector<size_t> routineLines(const Program& p) {
  std::vector<size_t> at;
  for (size_t i = 0; i < p.lines.size(); ++i)
    if (p.lines[i].rfind(".routine", 0) == 0) at.push_back(i);
  return at;
}

// A new routine that pops an argument, works on it and pushes a result, and
// a call of it with the pushes and pops around.
void addCall(Rng& rng, Program& p, size_t at) {
  std::string name = "m" + std::to_string(p.labels++);
  std::string a = var(rng, p), b = var(rng, p);
  std::vector<std::string> callee = {".routine " + name, " pop " + a};
  for (int k = pick(rng, 4); k > 0; --k) callee.push_back(instruction(rng, p));
  if (pick(rng, 4) == 0) callee.push_back(" call " + name);  // recursion, until the stack runs dry
  callee.push_back(" push " + b);
  callee.push_back(" ret");
  std::vector<std::string> site = {" push " + operand(rng, p), " call " + name, " pop " + var(rng, p)};
  p.lines.insert(p.lines.begin() + static_cast<ptrdiff_t>(at), site.begin(), site.end());
  p.lines.insert(p.lines.end(), callee.begin(), callee.end());
}

void edit(Rng& rng, Program& p) {
  std::vector<size_t> starts = routineLines(p);
  if (starts.empty()) return;
  size_t r = static_cast<size_t>(pick(rng, static_cast<int>(starts.size())));
  size_t begin = starts[r] + 1, end = r + 1 < starts.size() ? starts[r + 1] : p.lines.size();
  size_t at = begin + static_cast<size_t>(pick(rng, static_cast<int>(end - begin) + 1));
  switch (pick(rng, 4)) {
    case 0: {
      std::vector<std::string> l = loop(rng, p);
      p.lines.insert(p.lines.begin() + static_cast<ptrdiff_t>(at), l.begin(), l.end());
      break;
    }
    case 1:
      addCall(rng, p, at);
      break;
    case 2:
      p.lines.insert(p.lines.begin() + static_cast<ptrdiff_t>(at), instruction(rng, p));
      break;
    default:
      if (at < end && p.lines[at].rfind("    ", 0) == 0) p.lines[at] = instruction(rng, p);  // replace one
      break;
  }
}

Program fresh(Rng& rng) {
  Program p;
  p.labels = pick(rng, 100000);
  p.vars = 4 + pick(rng, 18);
  p.lines = {".vars " + std::to_string(p.vars), ".routine main"};
  for (int k = 0; k < 3 + p.vars / 3; ++k) p.lines.push_back(" mov " + var(rng, p) + ", " + literal(rng));
  std::vector<std::string> l = loop(rng, p);
  p.lines.insert(p.lines.end(), l.begin(), l.end());
  for (int k = 0; k < 2; ++k) p.lines.insert(p.lines.end(), {" push " + var(rng, p), " oscall 1"});
  p.lines.push_back(" end");
  return p;
}

Program parse(const std::string& text) {
  Program p;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.rfind(".vars ", 0) == 0) p.vars = std::atoi(line.c_str() + 6);
    p.lines.push_back(line);
  }
  return p;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  Rng rng(seed);
  if (pick(rng, 2) == 0) return LLVMFuzzerMutate(data, size, maxSize);
  Program p;
  try {
    p = parse(tal::text::disassemble(data, size));
  } catch (...) {  // does not load (or runs out of memory loading)
    p = fresh(rng);
  }
  if (p.vars < 1 || p.vars > 64) p = fresh(rng);
  p.labels = pick(rng, 100000);  // fresh names, unlikely to meet those of earlier edits
  for (int k = 1 + pick(rng, 3); k > 0; --k) edit(rng, p);
  std::string text;
  for (const std::string& line : p.lines) text += line + "\n";
  tal::text::AssembleResult a = tal::text::assemble(text, "mutated");
  if (!a.ok || a.bytes.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, a.bytes.data(), a.bytes.size());
  return a.bytes.size();
}
