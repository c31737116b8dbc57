// The assembler: the text form of a program to a program file, with every
// error reported as file:line:column in one run.
#include "tools/text/assembler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "engine/ops.h"
#include "tools/text/debugsection.h"
#include "tools/text/encoding.h"

namespace tal::text {

std::string Diagnostic::str() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) +
         (warning ? ": warning: " : ": error: ") + message;
}

namespace {

constexpr int32_t kMaxNumber = INT32_MAX;

bool isIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool isIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `v12` / `V12`: the variable spelling.
bool looksLikeVariable(std::string_view id) {
  if (id.size() < 2 || (id[0] != 'v' && id[0] != 'V')) return false;
  for (size_t i = 1; i < id.size(); ++i)
    if (!isDigit(id[i])) return false;
  return true;
}

bool isReservedWord(std::string_view id) {
  return id == "inf" || id == "nan";
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Edit distance with adjacent transpositions (optimal string alignment): a
// swapped pair of letters costs 1, as typing makes it.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The mnemonic nearest to a lower-case word that is none, when one is near
// enough to be a typo (at most 2 edits, and fewer than the word's length);
// the first in the instruction list among equals.
const char* nearestMnemonic(std::string_view word) {
  static std::string names[I_COUNT];
  const char* best = nullptr;
  size_t bestDistance = 3;
  for (int h = 0; h < I_COUNT; ++h) {
    std::string& n = names[h];
    if (n.empty()) {
      n = instructions[h].name;
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t dist = editDistance(word, n);
    if (dist < bestDistance && dist < word.size()) {
      best = n.c_str();
      bestDistance = dist;
    }
  }
  return best;
}

// The exact decimal value of a float.
std::string exactDecimal(float f) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%.149f", static_cast<double>(f));
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

struct Position {
  int line = 1;
  int column = 1;
};

struct Operand {
  enum Kind { ERROR, VARIABLE, NAME, LITERAL } kind = ERROR;
  Position pos;
  int64_t var = 0;               // VARIABLE
  std::string name;              // NAME
  std::vector<LitNode> literal;  // LITERAL
};

struct Instr {
  Position pos;
  std::string mnemonic;
  int handler = -1;  // -1: unknown (already reported)
  std::vector<Operand> ops;
};

struct Label {
  int32_t index;  // 1-based instruction number
  Position pos;
};

struct RoutineText {
  std::string name;
  int64_t number = -1;
  bool explicitNumber = false;
  bool declared = false;
  bool discard = false;  // a duplicate declaration: parsed, never written
  Position pos;
  std::vector<Instr> code;
  std::map<std::string, Label, std::less<>> labels;
};

struct VarName {
  int64_t number;
  Position pos;
};

class Assembler {
 public:
  Assembler(std::string_view file, std::vector<Diagnostic>& diags) : file_(file), diags_(diags) {
    routines_.emplace_back();
    routines_[0].number = 0;
    routines_[0].explicitNumber = true;
  }

  void parse(std::string_view source);
  std::vector<uint8_t> finish();
  // The debug section of the program finish() gave.
  std::vector<uint8_t> debugSection() const;

 private:
  // ---- diagnostics
  void report(Position p, bool warning, std::string msg) {
    diags_.push_back(Diagnostic{std::string(file_), p.line, p.column, warning, std::move(msg)});
    if (!warning) errors_ = true;
  }
  void error(Position p, std::string msg) { report(p, false, std::move(msg)); }
  void errorHere(std::string msg) { error(here(), std::move(msg)); }

  // ---- cursor over one line
  Position here() const { return Position{line_, static_cast<int>(i_) + 1}; }
  Position at(size_t i) const { return Position{line_, static_cast<int>(i) + 1}; }
  bool more() const { return i_ < s_.size(); }
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool atEnd() const { return i_ >= s_.size() || s_[i_] == ';'; }
  void skipSpace() {
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\f' || s_[i_] == '\v'))
      ++i_;
  }
  std::string_view readIdent() {
    size_t b = i_;
    while (more() && isIdentChar(s_[i_])) ++i_;
    return s_.substr(b, i_ - b);
  }
  // The rest of a malformed token, for messages.
  std::string_view tokenFrom(size_t b) {
    size_t e = std::max(b + 1, i_);
    while (e < s_.size() && (isIdentChar(s_[e]) || s_[e] == '+' || s_[e] == '-')) ++e;
    return s_.substr(b, std::min(e, s_.size()) - b);
  }

  // ---- lines
  void parseLine();
  void parseDirective();
  void parseInstruction(std::string_view mnemonic, Position pos);
  void declareLabel(std::string_view name, Position pos);
  bool parseUnsigned(int64_t& v, const char* what);
  bool expectLineEnd();

  // ---- operands and literals
  bool parseOperand(Operand& op);
  bool parseVariable(std::string_view id, Position pos, int64_t& number);
  bool parseLiteral(std::vector<LitNode>& out);
  bool parseScalar(std::vector<LitNode>& out);
  bool parseNumber(std::vector<LitNode>& out, size_t start, bool negative);
  bool parseString(std::vector<LitNode>& out);
  bool parseChar(std::vector<LitNode>& out);
  bool parseEscape(uint8_t& byte);
  bool parseAtomBits(std::vector<LitNode>& out, size_t start);

  // ---- second pass
  void assignRoutineNumbers();
  void checkNames();
  void checkVariable(int64_t n, Position pos);
  void encodeInstruction(const RoutineText& r, const Instr& in, std::vector<uint8_t>& out);
  // The routine (other than any being written) that defines a label, or null.
  const RoutineText* labelOwner(const std::string& label) const {
    for (const RoutineText& o : routines_)
      if (!o.discard && o.labels.count(label)) return &o;
    return nullptr;
  }
  bool routineNamed(const std::string& name) const {
    if (name == "main") return true;
    for (const RoutineText& o : routines_)
      if (!o.discard && o.name == name) return true;
    return false;
  }
  static std::string routineName(const RoutineText& r) {
    if (!r.name.empty()) return r.name;
    return r.number == 0 ? "main" : std::to_string(r.number);
  }

  std::string_view file_;
  std::vector<Diagnostic>& diags_;
  bool errors_ = false;

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 0;

  std::vector<RoutineText> routines_;
  size_t cur_ = 0;
  int64_t declaredVars_ = -1;
  Position varsPos_;
  int64_t maxVar_ = 0;
  std::map<std::string, VarName, std::less<>> varNames_;
  std::vector<std::pair<int64_t, Position>> varDecls_;
};

void Assembler::parse(std::string_view source) {
  size_t p = 0;
  line_ = 0;
  while (p <= source.size()) {
    size_t e = source.find('\n', p);
    if (e == std::string_view::npos) e = source.size();
    ++line_;
    s_ = source.substr(p, e - p);
    i_ = 0;
    parseLine();
    p = e + 1;
  }
}

bool Assembler::expectLineEnd() {
  skipSpace();
  if (atEnd()) return true;
  errorHere("unexpected '" + std::string(tokenFrom(i_)) + "' at the end of the line");
  return false;
}

void Assembler::parseLine() {
  skipSpace();
  if (atEnd() || peek() == '#') return;
  if (peek() == '.') return parseDirective();
  if (!isIdentStart(peek())) {
    errorHere("expected an instruction, a label or a directive, found '" + std::string(tokenFrom(i_)) + "'");
    return;
  }
  Position pos = here();
  std::string_view id = readIdent();
  skipSpace();
  if (peek() == ':') {
    ++i_;
    declareLabel(id, pos);
    skipSpace();
    if (atEnd()) return;
    if (!isIdentStart(peek())) {
      errorHere("expected an instruction after the label, found '" + std::string(tokenFrom(i_)) + "'");
      return;
    }
    pos = here();
    id = readIdent();
  }
  parseInstruction(id, pos);
}

void Assembler::declareLabel(std::string_view name, Position pos) {
  if (looksLikeVariable(name) || isReservedWord(name)) {
    error(pos, "'" + std::string(name) + "' cannot be a label name");
    return;
  }
  RoutineText& r = routines_[cur_];
  auto it = r.labels.find(name);
  if (it != r.labels.end()) {
    error(pos, "duplicate label '" + std::string(name) + "' (first defined at line " +
                   std::to_string(it->second.pos.line) + ")");
    return;
  }
  r.labels.emplace(std::string(name), Label{static_cast<int32_t>(r.code.size() + 1), pos});
}

bool Assembler::parseUnsigned(int64_t& v, const char* what) {
  skipSpace();
  size_t b = i_;
  if (!isDigit(peek())) {
    errorHere(std::string("expected ") + what);
    return false;
  }
  v = 0;
  while (isDigit(peek())) {
    v = std::min<int64_t>(v * 10 + (peek() - '0'), int64_t{kMaxNumber} + 1);
    ++i_;
  }
  if (isIdentChar(peek())) {
    error(at(b), "malformed number '" + std::string(tokenFrom(b)) + "'");
    return false;
  }
  if (v > kMaxNumber) {
    error(at(b), std::string(what) + " " + std::string(s_.substr(b, i_ - b)) + " is too large");
    return false;
  }
  return true;
}

void Assembler::parseDirective() {
  Position pos = here();
  ++i_;
  std::string d = lower(readIdent());
  if (d == "vars") {
    int64_t n;
    if (!parseUnsigned(n, "a variable count") || !expectLineEnd()) return;
    if (declaredVars_ >= 0) {
      error(pos, ".vars is already given at line " + std::to_string(varsPos_.line));
      return;
    }
    declaredVars_ = n;
    varsPos_ = pos;
  } else if (d == "var") {
    skipSpace();
    Position npos = here();
    if (!isIdentStart(peek())) return errorHere("expected a variable name after .var");
    std::string_view name = readIdent();
    if (looksLikeVariable(name) || isReservedWord(name))
      return error(npos, "'" + std::string(name) + "' cannot be a variable name");
    skipSpace();
    Position vpos = here();
    int64_t n;
    if (peek() == 'v' || peek() == 'V') {
      std::string_view id = readIdent();
      if (!looksLikeVariable(id)) return error(vpos, "expected a variable number after the name");
      if (!parseVariable(id, vpos, n)) return;
    } else {
      if (!parseUnsigned(n, "a variable number")) return;
      if (n == 0) return error(vpos, "variable 0 does not exist: variables are numbered from 1");
    }
    if (!expectLineEnd()) return;
    auto it = varNames_.find(name);
    if (it != varNames_.end())
      return error(npos, "variable name '" + std::string(name) + "' is already given at line " +
                             std::to_string(it->second.pos.line));
    varNames_.emplace(std::string(name), VarName{n, npos});
    varDecls_.push_back({n, vpos});
    maxVar_ = std::max(maxVar_, n);
  } else if (d == "routine") {
    skipSpace();
    std::string name;
    int64_t number = -1;
    Position npos = here();
    if (isIdentStart(peek())) {
      name = readIdent();
      if (looksLikeVariable(name) || isReservedWord(name))
        return error(npos, "'" + name + "' cannot be a routine name");
      skipSpace();
      if (!atEnd() && !parseUnsigned(number, "a routine number")) return;
    } else if (!parseUnsigned(number, "a routine number or name")) {
      return;
    }
    if (!expectLineEnd()) return;
    if (name == "main") {
      if (number > 0) return error(npos, "routine main is routine 0, not " + std::to_string(number));
      number = 0;
    }
    if (number == 0) {
      RoutineText& r0 = routines_[0];
      if (r0.declared) {
        error(pos, "routine 0 is already declared at line " + std::to_string(r0.pos.line));
      } else if (!r0.code.empty() || !r0.labels.empty()) {
        error(pos, "routine 0 is already given by the instructions before the first .routine");
      } else {
        r0.declared = true;
        r0.pos = pos;
        if (name != "main") r0.name = name;
        cur_ = 0;
        return;
      }
      // Keep parsing the body, into a routine that is never written.
      routines_.emplace_back();
      routines_.back().discard = true;
      cur_ = routines_.size() - 1;
      return;
    }
    RoutineText r;
    r.name = name;
    r.number = number;
    r.explicitNumber = number >= 0;
    r.declared = true;
    r.pos = pos;
    for (const RoutineText& o : routines_) {
      if (o.discard || !o.declared) continue;
      if (r.explicitNumber && o.explicitNumber && o.number == number) {
        error(pos, "routine " + std::to_string(number) + " is already declared at line " +
                       std::to_string(o.pos.line));
        r.discard = true;
        break;
      }
      if (!name.empty() && o.name == name) {
        error(npos, "routine '" + name + "' is already declared at line " + std::to_string(o.pos.line));
        r.discard = true;
        break;
      }
    }
    routines_.push_back(std::move(r));
    cur_ = routines_.size() - 1;
  } else {
    error(pos, "unknown directive '." + d + "' (expected .routine, .vars or .var)");
  }
}

void Assembler::parseInstruction(std::string_view mnemonic, Position pos) {
  Instr in;
  in.pos = pos;
  in.mnemonic = lower(mnemonic);
  std::string name = upper(mnemonic);
  for (int h = 0; h < I_COUNT; ++h)
    if (name == instructions[h].name) in.handler = h;
  if (in.handler < 0) {
    std::string msg = "unknown instruction `" + std::string(mnemonic) + "`";
    if (const char* near = nearestMnemonic(in.mnemonic)) msg += std::string("; did you mean `") + near + "`?";
    error(pos, msg);
  }
  skipSpace();
  bool ok = true;
  if (!atEnd()) {
    for (;;) {
      Operand op;
      if (!parseOperand(op)) {
        ok = false;
        break;
      }
      in.ops.push_back(std::move(op));
      skipSpace();
      if (atEnd()) break;
      if (peek() != ',') {
        errorHere("expected ',' between operands, found '" + std::string(tokenFrom(i_)) + "'");
        ok = false;
        break;
      }
      ++i_;
    }
  }
  if (!ok) in.handler = -1;  // reported; do not pile row errors on top
  routines_[cur_].code.push_back(std::move(in));
}

bool Assembler::parseVariable(std::string_view id, Position pos, int64_t& number) {
  number = 0;
  for (size_t k = 1; k < id.size(); ++k)
    number = std::min<int64_t>(number * 10 + (id[k] - '0'), int64_t{kMaxNumber} + 1);
  if (number == 0) {
    error(pos, "variable 0 does not exist: variables are numbered from 1");
    return false;
  }
  if (number > kMaxNumber) {
    error(pos, "variable number " + std::string(id.substr(1)) + " is too large");
    return false;
  }
  return true;
}

bool Assembler::parseOperand(Operand& op) {
  skipSpace();
  op.pos = here();
  if (isIdentStart(peek())) {
    size_t b = i_;
    std::string_view id = readIdent();
    bool literal = isReservedWord(id) || (id == "atom" && peek() == ':');
    if (!literal) {
      if (looksLikeVariable(id)) {
        if (!parseVariable(id, op.pos, op.var)) return false;
        op.kind = Operand::VARIABLE;
      } else {
        op.kind = Operand::NAME;
        op.name = id;
      }
      return true;
    }
    i_ = b;
  }
  if (atEnd() || peek() == ',') {
    errorHere("expected an operand");
    return false;
  }
  if (!parseLiteral(op.literal)) return false;
  op.kind = Operand::LITERAL;
  return true;
}

// A literal, sequences nested to any depth: the nodes are kept in prefix
// order and the open sequences on an explicit stack.
bool Assembler::parseLiteral(std::vector<LitNode>& out) {
  std::vector<size_t> open;  // node index of each open sequence
  std::vector<Position> openPos;
  for (;;) {
    // A value is expected here.
    skipSpace();
    if (peek() == '{') {
      Position p = here();
      ++i_;
      if (!open.empty()) ++out[open.back()].value;
      out.push_back(LitNode{LitNode::SEQ, 0});
      skipSpace();
      if (peek() != '}') {
        open.push_back(out.size() - 1);
        openPos.push_back(p);
        continue;
      }
      ++i_;
    } else {
      if (!open.empty()) {
        if (atEnd()) {
          error(openPos.back(), "unterminated sequence");
          return false;
        }
        ++out[open.back()].value;
      }
      if (!parseScalar(out)) return false;
    }
    // A value is complete: close sequences, or go on to the next element.
    for (;;) {
      if (open.empty()) return true;
      skipSpace();
      if (peek() == '}') {
        ++i_;
        open.pop_back();
        openPos.pop_back();
        continue;
      }
      if (peek() == ',') {
        ++i_;
        break;
      }
      if (atEnd())
        error(openPos.back(), "unterminated sequence");
      else
        errorHere("expected ',' or '}' in a sequence, found '" + std::string(tokenFrom(i_)) + "'");
      return false;
    }
  }
}

bool Assembler::parseScalar(std::vector<LitNode>& out) {
  size_t start = i_;
  char c = peek();
  if (c == '"') return parseString(out);
  if (c == '\'') return parseChar(out);
  bool negative = false;
  if (c == '-') {
    negative = true;
    ++i_;
  }
  if (isIdentStart(peek())) {
    std::string_view id = readIdent();
    if (id == "inf") {
      out.push_back(LitNode{LitNode::ATOM, negative ? 0xFF800000u : 0x7F800000u});
      return true;
    }
    if (id == "nan") {
      out.push_back(LitNode{LitNode::ATOM, negative ? 0xFFC00000u : 0x7FC00000u});
      return true;
    }
    if (id == "atom" && !negative && peek() == ':') return parseAtomBits(out, start);
    if (!negative) {
      // Only reached inside a sequence: operands handle names themselves.
      error(at(start), "a sequence literal holds only literals, not '" + std::string(id) + "'");
      return false;
    }
    error(at(start), "malformed number '" + std::string(tokenFrom(start)) + "'");
    return false;
  }
  if (isDigit(peek())) return parseNumber(out, start, negative);
  if (peek() == '.' && isDigit(peek(1))) {
    error(at(start),
          "malformed number '" + std::string(tokenFrom(start)) + "': write a digit before the point");
    return false;
  }
  if (atEnd() || (negative && (peek() == ',' || peek() == '}' || peek() == ' ')))
    error(at(start), negative ? "malformed number '-'" : "expected a value");
  else
    error(at(start), "expected a value, found '" + std::string(tokenFrom(start)) + "'");
  return false;
}

bool Assembler::parseAtomBits(std::vector<LitNode>& out, size_t start) {
  ++i_;  // ':'
  if (peek() != '0' || (peek(1) != 'x' && peek(1) != 'X')) {
    error(at(start), "malformed atom literal: write atom:0x followed by 8 hex digits");
    return false;
  }
  i_ += 2;
  size_t b = i_;
  uint32_t bits = 0;
  while (hexDigit(peek()) >= 0) {
    bits = bits << 4 | static_cast<uint32_t>(hexDigit(peek()));
    ++i_;
  }
  if (i_ - b != 8 || isIdentChar(peek())) {
    error(at(start), "malformed atom literal '" + std::string(tokenFrom(start)) +
                         "': write atom:0x followed by 8 hex digits");
    return false;
  }
  out.push_back(LitNode{LitNode::ATOM, bits});
  return true;
}

bool Assembler::parseNumber(std::vector<LitNode>& out, size_t start, bool negative) {
  if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
    i_ += 2;
    size_t b = i_;
    uint64_t v = 0;
    while (hexDigit(peek()) >= 0) {
      v = std::min<uint64_t>(v * 16 + static_cast<uint64_t>(hexDigit(peek())), uint64_t{1} << 40);
      ++i_;
    }
    if (i_ == b || isIdentChar(peek())) {
      error(at(start), "malformed number '" + std::string(tokenFrom(start)) + "'");
      return false;
    }
    if (v > (negative ? 0x80000000u : 0xFFFFFFFFu)) {
      error(at(start), "integer " + std::string(s_.substr(start, i_ - start)) + " is out of range (" +
                           (negative ? "-0x80000000" : "0xFFFFFFFF") + " at most)");
      return false;
    }
    uint32_t u = static_cast<uint32_t>(v);
    out.push_back(LitNode{LitNode::INT, negative ? 0u - u : u});
    return true;
  }
  bool atom = false;
  while (isDigit(peek())) ++i_;
  if (peek() == '.') {
    if (!isDigit(peek(1))) {
      error(at(start),
            "malformed number '" + std::string(tokenFrom(start)) + "': a digit must follow the point");
      return false;
    }
    ++i_;
    while (isDigit(peek())) ++i_;
    atom = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    size_t k = 1;
    if (peek(k) == '+' || peek(k) == '-') ++k;
    if (!isDigit(peek(k))) {
      error(at(start), "malformed number '" + std::string(tokenFrom(start)) + "': bad exponent");
      return false;
    }
    i_ += k;
    while (isDigit(peek())) ++i_;
    atom = true;
  }
  if (isIdentChar(peek())) {
    error(at(start), "malformed number '" + std::string(tokenFrom(start)) + "'");
    return false;
  }
  std::string text(s_.substr(start, i_ - start));
  if (!atom) {
    // Decimal integer: digits only after the sign, so accumulate with a cap.
    int64_t v = 0;
    for (size_t k = negative ? 1 : 0; k < text.size(); ++k)
      v = std::min<int64_t>(v * 10 + (text[k] - '0'), int64_t{1} << 40);
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) {
      error(at(start), "integer " + text + " is out of range (-2147483648..2147483647)");
      return false;
    }
    out.push_back(LitNode{LitNode::INT, static_cast<uint32_t>(static_cast<int32_t>(v))});
    return true;
  }
  float f = std::strtof(text.c_str(), nullptr);
  double d = std::strtod(text.c_str(), nullptr);
  if (std::isinf(f)) {
    report(at(start), true,
           text + " is outside the single-precision range; stored as " + (negative ? "-inf" : "inf"));
  } else if (f == 0 && d != 0) {
    report(at(start), true,
           text + " is too small for single precision; stored as " + (negative ? "-0" : "0"));
  } else if (static_cast<double>(f) != d) {
    report(at(start), true, text + " is not exact in single precision; stored as " + exactDecimal(f));
  }
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  out.push_back(LitNode{LitNode::ATOM, bits});
  return true;
}

bool Assembler::parseEscape(uint8_t& byte) {
  size_t b = i_;
  ++i_;  // backslash
  char c = peek();
  switch (c) {
    case 'n':
      byte = '\n';
      break;
    case 't':
      byte = '\t';
      break;
    case 'r':
      byte = '\r';
      break;
    case '0':
      byte = 0;
      break;
    case '\\':
      byte = '\\';
      break;
    case '"':
      byte = '"';
      break;
    case '\'':
      byte = '\'';
      break;
    case 'x': {
      int h1 = hexDigit(peek(1)), h2 = hexDigit(peek(2));
      if (h1 < 0 || h2 < 0) {
        error(at(b), "bad escape: \\x needs two hex digits");
        return false;
      }
      byte = static_cast<uint8_t>(h1 * 16 + h2);
      i_ += 3;
      return true;
    }
    default:
      if (!more())
        error(at(b), "bad escape at the end of the line");
      else
        error(at(b), std::string("bad escape '\\") + c + "' (known: \\n \\t \\r \\0 \\\\ \\\" \\' \\xHH)");
      return false;
  }
  ++i_;
  return true;
}

bool Assembler::parseString(std::vector<LitNode>& out) {
  Position p = here();
  ++i_;
  std::vector<uint8_t> bytes;
  for (;;) {
    if (!more()) {
      error(p, "unterminated string");
      return false;
    }
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      break;
    }
    if (c == '\\') {
      uint8_t b;
      if (!parseEscape(b)) return false;
      bytes.push_back(b);
    } else {
      bytes.push_back(static_cast<uint8_t>(c));
      ++i_;
    }
  }
  out.push_back(LitNode{LitNode::SEQ, static_cast<uint32_t>(bytes.size())});
  for (uint8_t b : bytes) out.push_back(LitNode{LitNode::INT, b});
  return true;
}

bool Assembler::parseChar(std::vector<LitNode>& out) {
  Position p = here();
  ++i_;
  uint8_t b;
  if (!more()) {
    error(p, "unterminated character literal");
    return false;
  }
  if (peek() == '\\') {
    if (!parseEscape(b)) return false;
  } else if (peek() == '\'') {
    error(p, "empty character literal");
    return false;
  } else {
    b = static_cast<uint8_t>(peek());
    ++i_;
  }
  if (peek() != '\'') {
    size_t q = s_.find('\'', i_);
    error(p, q == std::string_view::npos ? "unterminated character literal"
                                         : "a character literal holds one byte");
    return false;
  }
  ++i_;
  out.push_back(LitNode{LitNode::INT, b});
  return true;
}

// ---------------------------------------------------------------------------

void Assembler::assignRoutineNumbers() {
  std::set<int64_t> taken{0};
  for (const RoutineText& r : routines_)
    if (!r.discard && r.explicitNumber) taken.insert(r.number);
  int64_t next = 1;
  for (RoutineText& r : routines_) {
    if (r.discard || r.explicitNumber) continue;
    while (taken.count(next)) ++next;
    r.number = next;
    taken.insert(next);
  }
}

void Assembler::checkNames() {
  for (const RoutineText& r : routines_) {
    if (r.discard) continue;
    if (!r.name.empty() && varNames_.count(r.name))
      error(r.pos, "routine name '" + r.name + "' is also a variable name");
    for (const auto& [name, label] : r.labels)
      if (varNames_.count(name)) error(label.pos, "label '" + name + "' is also a variable name");
  }
}

void Assembler::checkVariable(int64_t n, Position pos) {
  if (declaredVars_ >= 0 && n > declaredVars_)
    error(pos,
          "variable v" + std::to_string(n) + " is above the declared .vars " + std::to_string(declaredVars_));
}

std::string describeSlot(InstructionId h, int slot) {
  OperandRole role = instructions[h].roles[slot];
  if (role == R_DST) return "variable";
  if (role == R_OPTDST) return "variable or literal";
  bool imm = false, var = false;
  for (const Opcode& row : opcodes) {
    if (row.instruction != h) continue;
    if (row.argtypes[slot] == IMM) imm = true;
    if (row.argtypes[slot] == VAR) var = true;
  }
  std::string s;
  if (imm) s = role == R_LBL ? "label" : role == R_RTN ? "routine" : "literal";
  if (var) s += imm ? " or variable" : "variable";
  return s;
}

std::string expectedForm(InstructionId h) {
  std::string s = lower(instructions[h].name);
  int n = 0;
  for (const Opcode& row : opcodes)
    if (row.instruction == h) n = row.nargs;
  if (n == 0) return s + " (no operands)";
  for (int j = 0; j < n; ++j) s += (j ? ", <" : " <") + describeSlot(h, j) + ">";
  return s;
}

const char* kindWord(const Operand& op) {
  return op.kind == Operand::VARIABLE ? "a variable" : "a literal";
}

void Assembler::encodeInstruction(const RoutineText& r, const Instr& in, std::vector<uint8_t>& out) {
  if (in.handler < 0) return;
  InstructionId h = static_cast<InstructionId>(in.handler);
  int nargs = -1;
  for (const Opcode& row : opcodes)
    if (row.instruction == h) nargs = row.nargs;
  if (static_cast<int>(in.ops.size()) != nargs) {
    error(in.pos, "'" + in.mnemonic + "' takes " + std::to_string(nargs) + " operand" +
                      (nargs == 1 ? "" : "s") + ", not " + std::to_string(in.ops.size()) +
                      "; expected: " + expectedForm(h));
    return;
  }
  // Resolve names by role; each operand becomes a variable or an immediate.
  struct Resolved {
    bool isVar = false;
    int64_t var = 0;
    std::vector<uint8_t> bytes;
  } res[3];
  bool ok = true;
  for (int j = 0; j < nargs; ++j) {
    const Operand& op = in.ops[static_cast<size_t>(j)];
    OperandRole role = instructions[h].roles[j];
    Resolved& x = res[j];
    switch (op.kind) {
      case Operand::ERROR:
        ok = false;
        break;
      case Operand::VARIABLE:
        x.isVar = true;
        x.var = op.var;
        break;
      case Operand::LITERAL:
        encodeLiteral(op.literal, x.bytes);
        break;
      case Operand::NAME: {
        if (auto v = varNames_.find(op.name); v != varNames_.end()) {
          x.isVar = true;
          x.var = v->second.number;
        } else if (role == R_LBL) {
          auto l = r.labels.find(op.name);
          if (l == r.labels.end()) {
            if (const RoutineText* other = labelOwner(op.name))
              error(op.pos, "label `" + op.name + "` is in routine `" + routineName(*other) +
                                "`; jumps stay within their routine");
            else
              error(op.pos, "undefined label '" + op.name + "'");
            ok = false;
          } else {
            putInteger(x.bytes, l->second.index);
          }
        } else if (role == R_RTN) {
          int64_t number = op.name == "main" ? 0 : -1;
          for (const RoutineText& o : routines_)
            if (!o.discard && o.name == op.name) number = o.number;
          if (number < 0) {
            error(op.pos, "undefined routine '" + op.name + "'");
            ok = false;
          } else {
            putInteger(x.bytes, static_cast<int32_t>(number));
          }
        } else if (r.labels.count(op.name) || labelOwner(op.name)) {
          error(op.pos,
                "`" + op.name + "` is a label, not a variable (variables are v1, v2, ... or a .var name)");
          ok = false;
        } else if (routineNamed(op.name)) {
          error(op.pos,
                "`" + op.name + "` is a routine, not a variable (variables are v1, v2, ... or a .var name)");
          ok = false;
        } else {
          error(op.pos, "'" + op.name + "' is not a variable (variables are v1, v2, ... or a .var name)");
          ok = false;
        }
        break;
      }
    }
  }
  if (!ok) return;
  for (int j = 0; j < nargs; ++j) {
    if (instructions[h].roles[j] == R_DST && !res[j].isVar) {
      error(in.ops[static_cast<size_t>(j)].pos,
            "operand " + std::to_string(j + 1) + " of '" + in.mnemonic +
                "' is a destination and must be a variable, not a literal; expected: " + expectedForm(h));
      return;
    }
  }
  const Opcode* match = nullptr;
  for (const Opcode& row : opcodes) {
    if (row.instruction != h) continue;
    bool fits = true;
    for (int j = 0; j < nargs; ++j) {
      bool dst = instructions[h].roles[j] == R_DST || instructions[h].roles[j] == R_OPTDST;
      if (!dst && row.argtypes[j] != (res[j].isVar ? VAR : IMM)) fits = false;
    }
    if (fits) {
      match = &row;
      break;
    }
  }
  if (!match) {
    // Point at the first operand whose kind no row takes in its slot.
    int bad = 0;
    for (int j = 0; j < nargs; ++j) {
      bool any = false;
      for (const Opcode& row : opcodes)
        if (row.instruction == h && row.argtypes[j] == (res[j].isVar ? VAR : IMM)) any = true;
      if (!any) {
        bad = j;
        break;
      }
    }
    error(in.ops[static_cast<size_t>(bad)].pos,
          "'" + in.mnemonic + "' cannot take " + kindWord(in.ops[static_cast<size_t>(bad)]) + " as operand " +
              std::to_string(bad + 1) + "; expected: " + expectedForm(h));
    return;
  }
  for (int j = 0; j < nargs; ++j)
    if (res[j].isVar) checkVariable(res[j].var, in.ops[static_cast<size_t>(j)].pos);
  out.push_back(static_cast<uint8_t>(match - opcodes.begin()));
  for (int j = 0; j < nargs; ++j) {
    const Resolved& x = res[j];
    // A destination is its variable's number as an immediate integer (an
    // optional one may be any literal instead).
    if (instructions[h].roles[j] == R_DST || (instructions[h].roles[j] == R_OPTDST && x.isVar))
      putInteger(out, static_cast<int32_t>(x.var));
    else if (x.isVar)
      putCount(out, static_cast<uint32_t>(x.var));
    else
      out.insert(out.end(), x.bytes.begin(), x.bytes.end());
  }
  for (int j = 0; j < nargs; ++j)
    if (res[j].isVar) maxVar_ = std::max(maxVar_, res[j].var);
}

std::vector<uint8_t> Assembler::finish() {
  assignRoutineNumbers();
  checkNames();
  for (const auto& [n, pos] : varDecls_) checkVariable(n, pos);

  // Routines by number: 0..N without gaps.
  std::map<int64_t, const RoutineText*> byNumber;
  for (const RoutineText& r : routines_)
    if (!r.discard) byNumber[r.number] = &r;
  const RoutineText& r0 = routines_[0];
  if (!r0.declared && r0.code.empty() && r0.labels.empty()) {
    Position p;
    for (const RoutineText& r : routines_)
      if (!r.discard && r.declared) {
        p = r.pos;
        break;
      }
    error(
        p,
        "the program has no routine 0 (main): give it with '.routine main' or instructions before the first "
        ".routine");
  }
  int64_t top = byNumber.rbegin()->first;
  int64_t missing = 0, firstMissing = -1;
  for (int64_t k = 1; k <= top; ++k) {
    if (byNumber.count(k)) continue;
    if (firstMissing < 0) firstMissing = k;
    ++missing;
    if (missing > 1) {
      // Count without walking a huge gap one by one.
      missing = top + 1 - static_cast<int64_t>(byNumber.size());
      break;
    }
  }
  if (firstMissing >= 0)
    error(byNumber[top]->pos, "routine " + std::to_string(firstMissing) + " is missing" +
                                  (missing > 1 ? " (and " + std::to_string(missing - 1) + " more)" : "") +
                                  ": routines must be numbered 0.." + std::to_string(top) + " without gaps");

  std::vector<std::vector<uint8_t>> code(static_cast<size_t>(firstMissing < 0 ? top + 1 : 0));
  for (const RoutineText& r : routines_) {
    std::vector<uint8_t> bytes;
    for (const Instr& in : r.code) encodeInstruction(r, in, bytes);
    if (!r.discard && !code.empty()) code[static_cast<size_t>(r.number)] = std::move(bytes);
  }
  if (errors_) return {};
  std::vector<uint8_t> out;
  int64_t nvars = declaredVars_ >= 0 ? declaredVars_ : maxVar_;
  putCount(out, static_cast<uint32_t>(nvars));
  putCount(out, static_cast<uint32_t>(top));
  auto emit = [&](int64_t k) {
    putCount(out, static_cast<uint32_t>(byNumber[k]->code.size()));
    out.insert(out.end(), code[static_cast<size_t>(k)].begin(), code[static_cast<size_t>(k)].end());
  };
  for (int64_t k = 1; k <= top; ++k) emit(k);
  emit(0);
  return out;
}

std::vector<uint8_t> Assembler::debugSection() const {
  DebugInfo d;
  d.files.push_back(std::string(file_));
  std::map<int64_t, const RoutineText*> byNumber;
  for (const RoutineText& r : routines_)
    if (!r.discard) byNumber[r.number] = &r;
  for (const auto& [number, r] : byNumber) {
    DebugRoutine dr;
    dr.name = number == 0 && r->name.empty() ? "main" : r->name;
    for (const Instr& in : r->code) dr.places.push_back(SourcePlace{in.pos.line, in.pos.column});
    std::vector<std::pair<const Label*, const std::string*>> labels;
    for (const auto& [name, label] : r->labels) labels.push_back({&label, &name});
    std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) {
      const Label& x = *a.first;
      const Label& y = *b.first;
      if (x.index != y.index) return x.index < y.index;
      return x.pos.line != y.pos.line ? x.pos.line < y.pos.line : x.pos.column < y.pos.column;
    });
    for (const auto& [label, name] : labels) dr.labels.push_back(DebugLabel{label->index, *name});
    d.routines.push_back(std::move(dr));
  }
  std::vector<std::pair<Position, DebugVar>> vars;
  for (const auto& [name, v] : varNames_)
    vars.push_back({v.pos, DebugVar{static_cast<int32_t>(v.number), name}});
  std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) {
    return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
  });
  for (auto& [pos, v] : vars) d.vars.push_back(std::move(v));
  std::vector<uint8_t> out;
  writeDebugSection(d, out);
  return out;
}

}  // namespace

AssembleResult assemble(std::string_view source, std::string_view file) {
  AssembleResult res;
  Assembler a(file, res.diagnostics);
  a.parse(source);
  res.bytes = a.finish();
  if (!res.bytes.empty()) res.debug = a.debugSection();
  res.ok = std::none_of(res.diagnostics.begin(), res.diagnostics.end(),
                        [](const Diagnostic& d) { return !d.warning; });
  if (!res.ok) res.bytes.clear();
  std::stable_sort(res.diagnostics.begin(), res.diagnostics.end(),
                   [](const Diagnostic& x, const Diagnostic& y) {
                     return x.line != y.line ? x.line < y.line : x.column < y.column;
                   });
  return res;
}

}  // namespace tal::text
