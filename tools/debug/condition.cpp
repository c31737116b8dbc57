// Values and conditions as a user types them.
#include "tools/debug/condition.h"

#include "engine/debuginfo.h"
#include "engine/describe.h"
#include "engine/val.h"
#include "machine/instruct.h"
#include "tools/text/assembler.h"
#include "tools/text/encoding.h"
#include "values/compare.h"

namespace tal::debug {

namespace {

// At most nine digits, so the largest number is 999999999 and the std::stoi in findVariable cannot
// overflow an int. Longer digit strings are not numbers here, and neither is the empty string.
bool isDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A dot may stand inside a name but not begin one, so a.b is read as one name.
bool isIdentChar(char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9') || c == '.';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// A value from its literal's nodes, through the value encoding the loader
// reads, so that it is exactly what a program's immediate would be.
std::unique_ptr<TalObject> valueOf(Heap& h, const std::vector<text::LitNode>& nodes) {
  std::vector<uint8_t> bytes;
  text::encodeLiteral(nodes, bytes);
  auto v = std::make_unique<TalObject>();
  Reader r(bytes.data(), bytes.size());
  readValue(r, h, v.get());
  return v;
}

// Only for values that are not sequences: whatever is not an integer is read as an atom.
// Condition::holds sorts out sequences before it calls this.
double number(const TalObject* v) {
  return v->isInteger() ? static_cast<double>(v->integer()) : v->atom();
}

}  // namespace

int32_t findVariable(const Machine& m, std::string_view s, std::string& why) {
  std::string shown = escapeText(s);
  int32_t n = 0;
  // The vN form wins over the debug section: v3 is taken as number 3 without looking for a
  // variable of that name. The size test keeps a lone v a name.
  bool numbered = isDecimal(s) || (s.size() > 1 && (s[0] == 'v' || s[0] == 'V') && isDecimal(s.substr(1)));
  if (s.empty()) {
    why = "expected a variable (a name, vN or N)";
    return 0;
  }
  if (numbered)
    n = std::stoi(std::string(isDecimal(s) ? s : s.substr(1)));
  else
    n = variableNamed(m, s);
  // Variables count from 1, which leaves 0 free to mean failure. The range check covers both
  // routes, so v0 and a number above nvars end in the messages below. On success why is left
  // untouched.
  if (n >= 1 && n <= m.nvars) return n;
  if (!numbered)
    why = "no variable " + shown + (hasDebugInfo(m) ? "" : " (the file has no debug section: use vN)");
  else
    why = "no variable " + shown + ": the program has " + std::to_string(m.nvars);
  return 0;
}

std::unique_ptr<TalObject> parseValue(Heap& h, std::string_view text, std::string& why) {
  size_t b = 0;
  while (b < text.size() && isBlank(text[b])) ++b;
  // With the blanks gone from both ends, any text left after the literal is certain to hold a
  // nonblank character, which the search in the message below relies on.
  text.remove_prefix(b);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) {
    why = "expected a value (a literal: 5, 2.5, \"text\", {1, 2})";
    return nullptr;
  }
  // A name gets its own message before the literal parser sees it. The words inf and nan, and atom
  // with a colon directly after it, begin literals and pass through.
  if (isIdentStart(text[0])) {
    size_t e = 0;
    while (e < text.size() && isIdentChar(text[e])) ++e;
    std::string_view id = text.substr(0, e);
    if (id != "inf" && id != "nan" && !(id == "atom" && e < text.size() && text[e] == ':')) {
      why = escapeText(id) + " is a name: the value is a literal (5, 2.5, \"ab\", {1, 2})";
      return nullptr;
    }
  }
  text::LiteralParse p = text::parseLiteral(text);
  if (p.ok && p.used < text.size()) {
    why = "unexpected " +
          escapeText(text.substr(p.used).substr(text.substr(p.used).find_first_not_of(" \t"))) +
          " after the value";
    return nullptr;
  }
  if (!p.ok) {
    why = escapeText(p.error);
    return nullptr;
  }
  return valueOf(h, p.nodes);
}

// ---- Conditions -------------------------------------------------------------

// Recursive descent over the text, giving postfix steps. Parentheses nest
// kMaxDepth deep at most, so that the descent stays small on any stack.
class ConditionParser {
 public:
  ConditionParser(Machine& m, std::string_view s, Condition& c) : m_(m), s_(s), c_(c) {}

  // An empty string means success. Text can be left over after a complete condition, as in a == 1
  // ), because joined stops at the first thing that is not its operator.
  std::string run() {
    if (!joined()) return why_;
    skip();
    if (i_ < s_.size()) return s_[i_] == ')' ? "a ) without its (" : "unexpected " + rest();
    return {};
  }

 private:
  static constexpr int kMaxDepth = 32;

  void skip() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }
  // Skips blanks even when the word does not match, and does not step over the word when it does:
  // the caller advances i_. It matches a prefix only, so "<" also matches at "<=".
  bool at(std::string_view word) {
    skip();
    return s_.substr(i_, word.size()) == word;
  }
  // Keeps the first message, the one nearest the cause, and returns false so that callers can fail
  // and return in one statement.
  bool fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return false;
  }
  // The rest of the text from here, for messages.
  std::string rest() const {
    std::string_view r = s_.substr(i_);
    std::string out(1, '\'');
    out.append(escapeText(r.substr(0, 20)));
    if (r.size() > 20) out.append("…");
    out.push_back('\'');
    return out;
  }

  // Level 0: terms of level 1 joined by ||; level 1: factors joined by &&.
  bool joined(int level = 0) {
    const char* word = level == 0 ? "||" : "&&";
    auto term = [&] { return level == 0 ? joined(1) : factor(); };
    if (!term()) return false;
    while (at(word)) {
      i_ += 2;
      if (!term()) return false;
      c_.steps_.push_back({level == 0 ? Condition::Step::OR : Condition::Step::AND, {}, {}});
    }
    return true;
  }

  bool factor() {
    if (at("(")) {
      // The 33rd open parenthesis is refused. Only the successful path lowers depth_ again, since
      // a failure ends the whole parse.
      if (++depth_ > kMaxDepth)
        return fail("parentheses nest more than " + std::to_string(kMaxDepth) + " deep");
      ++i_;
      if (!joined()) return false;
      if (!at(")"))
        return fail(i_ < s_.size() ? "expected ) or an operator, found " + rest() : "a ( without its )");
      ++i_;
      --depth_;
      return true;
    }
    Condition::Operand a, b;
    if (!operand(a)) return false;
    std::string aText = operandText_;
    skip();
    static const struct {
      const char* word;
      Condition::Step::Kind kind;
    } kOps[] = {{"==", Condition::Step::EQ}, {"!=", Condition::Step::NE}, {"<=", Condition::Step::LE},
                {">=", Condition::Step::GE}, {"<", Condition::Step::LT},  {">", Condition::Step::GT}};
    // The table's order matters: the two-character operators come first, otherwise "<" would match
    // in a <= 5 and leave "= 5" to be read as the operand.
    for (const auto& op : kOps)
      if (at(op.word)) {
        i_ += std::string_view(op.word).size();
        if (!operand(b)) return false;
        c_.steps_.push_back({op.kind, a, b});
        return true;
      }
    if (i_ == s_.size() || at("&&") || at("||") || at(")")) {
      c_.steps_.push_back({Condition::Step::TRUTH, a, {}});
      return true;
    }
    // A "==" was already taken by the table, so this is a single = sign.
    if (at("=")) return fail("= is not a comparison: write == after " + aText);
    return fail("expected ==, !=, <, <=, >, >=, && or || after " + aText + ", found " + rest());
  }

  // A variable, or a literal as the assembler writes it.
  bool operand(Condition::Operand& o) {
    skip();
    size_t b = i_;
    if (i_ == s_.size() || at("&&") || at("||") || at(")"))
      return fail(std::string("expected a variable or a literal") +
                  (i_ == s_.size() ? " at the end" : ", found " + rest()));
    // Only text that starts like a name can be a variable, so in a condition v3 is variable 3
    // while a bare 3 is the literal, although findVariable would accept both.
    if (isIdentStart(s_[i_])) {
      size_t e = i_;
      while (e < s_.size() && isIdentChar(s_[e])) ++e;
      std::string_view id = s_.substr(i_, e - i_);
      if (id != "inf" && id != "nan" && !(id == "atom" && e < s_.size() && s_[e] == ':')) {
        std::string why;
        o.var = findVariable(m_, id, why);
        if (!o.var) return fail(why);
        i_ = e;
        operandText_ = escapeText(id);
        return true;
      }
    }
    text::LiteralParse p = text::parseLiteral(s_.substr(i_));
    if (!p.ok) return fail(escapeText(p.error));
    i_ += p.used;
    // The index is taken before the push, so it is that of the new literal; var stays 0, which is
    // how value tells the two kinds apart.
    o.literal = c_.literals_.size();
    c_.literals_.push_back(valueOf(m_.heap, p.nodes));
    std::string_view t = s_.substr(b, i_ - b);
    while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
    operandText_ = escapeText(t);
    return true;
  }

  Machine& m_;
  std::string_view s_;
  Condition& c_;
  size_t i_ = 0;
  int depth_ = 0;
  std::string why_;
  std::string operandText_;  // the last operand read, for messages
};

// Clears the earlier steps and literals first, so one Condition can be parsed again. After an
// error the steps of the part already read may remain, so the returned string decides whether the
// condition is usable.
std::string Condition::parse(Machine& m, std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  text_ = text;
  steps_.clear();
  literals_.clear();
  if (text.empty()) return "expected a condition after if";
  return ConditionParser(m, text, *this).run();
}

const TalObject* Condition::value(const Machine& m, const Operand& o) const {
  return o.var ? m.vars + (o.var - 1) : literals_[o.literal].get();
}

// Runs the postfix steps over a stack: comparisons push 0 or 1, and AND and OR replace the top two
// by one. With results 1, 0, 1 for EQ EQ EQ AND OR, AND leaves 1, 0 and OR leaves 1. Every
// comparison is made, with no short circuit. Since results_ is shared by calls, two must not run
// at once on one Condition.
bool Condition::holds(const Machine& m) const {
  // The results of the steps not yet joined.
  std::vector<uint8_t>& stack = results_;
  stack.clear();
  stack.reserve(steps_.size());
  for (const Step& s : steps_) {
    if (s.kind == Step::AND || s.kind == Step::OR) {
      uint8_t b = stack.back();
      stack.pop_back();
      stack.back() = s.kind == Step::AND ? stack.back() & b : stack.back() | b;
      continue;
    }
    const TalObject* a = value(m, s.a);
    if (s.kind == Step::TRUTH) {
      stack.push_back(jumpCondition(a));
      continue;
    }
    const TalObject* b = value(m, s.b);
    // -1, 0 or 1; 2 for unordered (a NaN).
    int c;
    if (a->isSequence() || b->isSequence()) {
      c = compareValues(a, b);
    } else if (a->isInteger() && b->isInteger()) {
      // The second comparison's bool supplies 1 or 0: 5 against 3 gives 1, 5 against 5 gives 0.
      c = a->integer() < b->integer() ? -1 : a->integer() > b->integer();
    } else {
      double x = number(a), y = number(b);
      // With a NaN all three tests fail and c is 2, so only NE holds below; even NaN == NaN is
      // false.
      c = x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
    }
    bool r = false;
    switch (s.kind) {
      case Step::EQ:
        r = c == 0;
        break;
      case Step::NE:
        r = c != 0;
        break;
      case Step::LT:
        r = c == -1;
        break;
      case Step::LE:
        r = c == -1 || c == 0;
        break;
      case Step::GT:
        r = c == 1;
        break;
      case Step::GE:
        r = c == 1 || c == 0;
        break;
      default:
        break;
    }
    stack.push_back(r);
  }
  // With no steps, as before any parse, the condition does not hold.
  return !stack.empty() && stack.back();
}

}  // namespace tal::debug
