#pragma once
// What run-debug reads of the values a user types: variables by name, vN
// or N; literals as the assembler writes them; and the conditions of
// breakpoints, comparisons of those joined by && and ||. docs/debugger.md
// gives the rules.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"
#include "values/talobject.h"

namespace tal::debug {

// The variable that `name` names (its name in the debug section, vN or N),
// or 0 with `why` set.
int32_t findVariable(const Machine& m, std::string_view name, std::string& why);

// A literal of the text form, the whole of `text` (blanks around it
// allowed): the value, its storage from h, or null with `why` set.
std::unique_ptr<TalObject> parseValue(Heap& h, std::string_view text, std::string& why);

// A condition: OPERAND, or OPERAND OP OPERAND with OP one of == != < <= >
// >=, joined by && (first) and || and grouped by parentheses; an OPERAND is
// a variable or a literal. Numbers compare as the program's comparisons do
// (two integers as integers, else as atoms, a NaN unequal to everything);
// where a sequence is on either side, as `cmp` orders values. An OPERAND
// alone holds when it is true as `cjmp` takes it.
class Condition {
 public:
  // Reads the condition, its literals held in m's heap; "" when it is
  // one, else what is wrong.
  std::string parse(Machine& m, std::string_view text);
  bool holds(const Machine& m) const;
  // As it was typed, blanks at its ends dropped.
  const std::string& text() const { return text_; }

 private:
  struct Operand {
    int32_t var = 0;  // a variable, or 0 for literals[literal]
    size_t literal = 0;
  };
  // In postfix order: the operands' values are compared, the results joined.
  struct Step {
    enum Kind { TRUTH, EQ, NE, LT, LE, GT, GE, AND, OR } kind;
    Operand a, b;
  };
  const TalObject* value(const Machine& m, const Operand& o) const;
  std::string text_;
  std::vector<Step> steps_;
  std::vector<std::unique_ptr<TalObject>> literals_;
  mutable std::vector<uint8_t> results_;  // holds's stack, kept to take no memory a check
  friend class ConditionParser;
};

}  // namespace tal::debug
