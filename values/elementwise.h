#pragma once
// The one shape of the element-wise operations.
//
// A binary operation combines a destination D with an operand obj:
//   - two scalars: the operation's own rule (Rule::apply);
//   - D a sequence: each element of D is combined with the element of obj at
//     the same place when obj is a sequence of D's size (pairwise), and with
//     the whole of obj otherwise, recursively;
//   - D a scalar and obj a sequence: "Can't <word> integer|atom, sequence".
// A unary operation applies Rule::apply to every scalar leaf of D.
//
// Each operation supplies only Rule::word and Rule::apply(d, o) for scalars.
// The walks keep their own stack of levels, so nesting depth costs heap, not
// C++ stack, and a flat sequence is one tight loop.
#include <vector>

#include "runtime/attributes.h"
#include "runtime/stop.h"
#include "values/talobject.h"

namespace tal {

[[noreturn]] inline void scalarMeetsSequence(const char* word, const TalObject* d) {
  fatal("Can't %s %s, sequence\n", word, d->type == T_INTEGER ? "integer" : "atom");
}

// The general walk over nested levels, from place `from` of d onwards.
template <class Rule>
void binaryWalk(TalObject* d, const TalObject* obj, int32_t from) {
  struct Frame {
    TalObject* items;
    const TalObject* pair;   // obj's elements when pairwise, else null
    const TalObject* whole;  // the operand passed down otherwise
    int32_t i, n;
  };
  auto frameFor = [](TalObject* v, const TalObject* o, int32_t i) {
    bool pairwise = o->isSequence() && o->size == v->size;
    return Frame{v->children, pairwise ? o->children : nullptr, o, i, v->size};
  };
  std::vector<Frame> frames;
  Frame f = frameFor(d, obj, from);
  for (;;) {
    while (f.i < f.n) {
      TalObject* e = f.items + f.i;
      const TalObject* o = f.pair ? f.pair + f.i : f.whole;
      ++f.i;
      if (!e->isSequence()) {
        if (o->isSequence()) scalarMeetsSequence(Rule::word, e);
        Rule::apply(e, o);
      } else {
        frames.push_back(f);
        f = frameFor(e, o, 0);
      }
    }
    if (frames.empty()) return;
    f = frames.back();
    frames.pop_back();
  }
}

// A rule may give its integer-with-integer case as Rule::ints(a, b); the
// flat loops then use it directly.
template <class Rule>
concept HasIntegerRule = requires(int32_t a) { Rule::ints(a, a); };

template <class Rule>
void binaryOp(TalObject* d, const TalObject* obj) {
  if (!d->isSequence()) {
    if (obj->isSequence()) scalarMeetsSequence(Rule::word, d);
    Rule::apply(d, obj);
    return;
  }
  // The flat part first, in a tight loop: it stops at the first place where
  // a sequence is involved, and the general walk takes over from there.
  TalObject* items = d->children;
  int32_t n = d->size;
  int32_t i = 0;
  if (!obj->isSequence()) {
    const int32_t k = obj->iVal;  // meaningful only for an integer operand
    const bool intOperand = obj->type == T_INTEGER;
    for (; i < n; ++i) {
      TalObject* e = items + i;
      if constexpr (HasIntegerRule<Rule>) {
        if (intOperand && e->type == T_INTEGER) {
          e->iVal = Rule::ints(e->iVal, k);
          continue;
        }
      }
      if (e->isSequence()) break;
      Rule::apply(e, obj);
    }
  } else if (obj->size == n) {
    const TalObject* pair = obj->children;
    for (; i < n; ++i) {
      TalObject* e = items + i;
      const TalObject* o = pair + i;
      if constexpr (HasIntegerRule<Rule>) {
        if ((e->type | o->type) == T_INTEGER) {
          e->iVal = Rule::ints(e->iVal, o->iVal);
          continue;
        }
      }
      if (e->isSequence() || o->isSequence()) break;
      Rule::apply(e, o);
    }
  }
  if (i < n) binaryWalk<Rule>(d, obj, i);
}

template <class Rule>
void unaryOp(TalObject* d) {
  if (!d->isSequence())
    Rule::apply(d);
  else
    forEachLeaf(d, [](TalObject* e) { Rule::apply(e); });
}

}  // namespace tal
