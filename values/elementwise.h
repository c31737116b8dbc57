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

#include "runtime/stop.h"
#include "values/talobject.h"

namespace tal {

[[noreturn]] inline void scalarMeetsSequence(const char* word, const TalObject* d) {
  fatal("Can't %s %s, sequence\n", word, d->type == T_INTEGER ? "integer" : "atom");
}

template <class Rule>
void binaryOp(TalObject* d, const TalObject* obj) {
  if (!d->isSequence()) {
    if (obj->isSequence()) scalarMeetsSequence(Rule::word, d);
    Rule::apply(d, obj);
    return;
  }
  struct Frame {
    TalObject* items;
    const TalObject* pair;   // obj's elements when pairwise, else null
    const TalObject* whole;  // the operand passed down otherwise
    int32_t i, n;
  };
  auto frameFor = [](TalObject* v, const TalObject* o) {
    bool pairwise = o->isSequence() && o->size == v->size;
    return Frame{v->children, pairwise ? o->children : nullptr, o, 0, v->size};
  };
  std::vector<Frame> frames;
  Frame f = frameFor(d, obj);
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
        f = frameFor(e, o);
      }
    }
    if (frames.empty()) return;
    f = frames.back();
    frames.pop_back();
  }
}

template <class Rule>
void unaryOp(TalObject* d) {
  if (!d->isSequence()) {
    Rule::apply(d);
    return;
  }
  struct Frame {
    TalObject* items;
    int32_t i, n;
  };
  std::vector<Frame> frames;
  Frame f{d->children, 0, d->size};
  for (;;) {
    while (f.i < f.n) {
      TalObject* e = f.items + f.i++;
      if (!e->isSequence()) {
        Rule::apply(e);
      } else {
        frames.push_back(f);
        f = Frame{e->children, 0, e->size};
      }
    }
    if (frames.empty()) return;
    f = frames.back();
    frames.pop_back();
  }
}

}  // namespace tal
