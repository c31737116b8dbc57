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

#include "runtime/attributes.h"
#include "runtime/stop.h"
#include "values/talobject.h"

namespace tal {

[[noreturn]] inline void scalarMeetsSequence(const char* word, const TalObject* d) {
  fatal("Can't %s %s, sequence\n", word, kindName(d->type));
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
  WalkStack<Frame> frames;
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
        frames.push(f);
        f = frameFor(e, o, 0);
      }
    }
    if (frames.empty()) return;
    f = frames.pop();
  }
}

// A rule may give its integer-with-integer case as Rule::ints(a, b); the
// flat loops then use it directly.
template <class Rule>
concept HasIntegerRule = requires(int32_t a) {
  Rule::ints(a, a);
};

// A rule may also give a precomputed form for one integer operand met many
// times, Rule::Invariant(k) with invariant(a) == Rule::ints(a, k); it is used
// for long flat sequences, where the preparation pays for itself.
template <class Rule>
concept HasInvariantRule = requires(int32_t a, const typename Rule::Invariant& invariant) {
  Rule::invariantFor(a);
  invariant(a);
};
constexpr int32_t kInvariantMinimum = 16;

// Integer elements from place i on, each replaced by f(element); stops at the
// first element that is not an integer and returns its place.
template <class F>
TAL_INLINE int32_t flatIntegers(TalObject* items, int32_t n, int32_t i, F f) {
#pragma GCC unroll 4
  for (; i < n; ++i) {
    TalObject* e = items + i;
    if (e->type != T_INTEGER) break;
    e->iVal = f(e->iVal);
  }
  return i;
}

template <class Rule>
void binaryOp(TalObject* d, const TalObject* obj) {
  if (!d->isSequence()) {
    if (obj->isSequence()) scalarMeetsSequence(Rule::word, d);
    Rule::apply(d, obj);
    return;
  }
  // The flat part first, in tight loops: they stop at the first place where
  // a sequence is involved, and the general walk takes over from there.
  TalObject* items = d->children;
  int32_t n = d->size;
  int32_t i = 0;
  if (!obj->isSequence()) {
    if (obj->type == T_INTEGER) {
      const int32_t k = obj->iVal;
      if constexpr (HasInvariantRule<Rule>) {
        if (n >= kInvariantMinimum && Rule::invariantFor(k)) {
          const typename Rule::Invariant invariant(k);
          i = flatIntegers(items, n, i, [&](int32_t a) { return invariant(a); });
        }
      }
      if constexpr (HasIntegerRule<Rule>)
        i = flatIntegers(items, n, i, [k](int32_t a) { return Rule::ints(a, k); });
    }
    for (; i < n && !items[i].isSequence(); ++i) Rule::apply(items + i, obj);
  } else if (obj->size == n) {
    const TalObject* pair = obj->children;
    if constexpr (HasIntegerRule<Rule>) {
#pragma GCC unroll 4
      for (; i < n; ++i) {
        TalObject* e = items + i;
        const TalObject* o = pair + i;
        if ((e->type | o->type) != T_INTEGER) break;
        e->iVal = Rule::ints(e->iVal, o->iVal);
      }
    }
    for (; i < n && !items[i].isSequence() && !pair[i].isSequence(); ++i) Rule::apply(items + i, pair + i);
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
