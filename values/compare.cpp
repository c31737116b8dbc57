// Comparisons and kind tests: the ordering of values, the relational
// comparisons (cne has a unit of its own) and the kind tests, each giving its
// result to the handler, which writes the result register.
#include "values/compare.h"

#include <cmath>

#include "runtime/stop.h"
#include "values/relations.h"

namespace tal {

namespace {

int compareNumbers(const TalObject* l, const TalObject* r) {
  if (l->type == T_INTEGER && r->type == T_INTEGER)
    return l->iVal < r->iVal ? -1 : l->iVal == r->iVal ? 0 : 1;
  double a = asDouble(l), b = asDouble(r);
  return a < b ? -1 : a == b ? 0 : 1;
}

}  // namespace

int compareValues(const TalObject* left, const TalObject* right) {
  bool ls = left->isSequence(), rs = right->isSequence();
  if (!ls && !rs) return compareNumbers(left, right);
  if (!ls) return -1;
  if (!rs) return 1;
  struct Frame {
    const TalObject* l;
    const TalObject* r;
    int32_t i, ln, rn;
  };
  WalkStack<Frame> frames;
  Frame f{left->children, right->children, 0, left->size, right->size};
  for (;;) {
    int32_t common = f.ln < f.rn ? f.ln : f.rn;
    bool descended = false;
    while (f.i < common) {
      const TalObject* a = f.l + f.i;
      const TalObject* b = f.r + f.i;
      ++f.i;
      bool as = a->isSequence(), bs = b->isSequence();
      if (!as && !bs) {
        int c = compareNumbers(a, b);
        if (c) return c;
      } else if (!as) {
        return -1;
      } else if (!bs) {
        return 1;
      } else {
        frames.push(f);
        f = Frame{a->children, b->children, 0, a->size, b->size};
        descended = true;
        break;
      }
    }
    if (descended) continue;
    if (f.ln != f.rn) return f.ln < f.rn ? -1 : 1;
    if (frames.empty()) return 0;
    f = frames.pop();
  }
}

template <class Rel>
int relational(const TalObject* left, const TalObject* right) {
  // A sequence on the left has no result: the caller reports it
  // ("can't ce sequences.") and the program goes on, the result register
  // keeping its value.
  if (left->isSequence()) return -1;
  if (right->isSequence()) fatal("can't %s %s, sequence.\n", Rel::word, kindName(left->type));
  return left->type == T_INTEGER && right->type == T_INTEGER ? Rel::test(left->iVal, right->iVal)
                                                             : Rel::test(asDouble(left), asDouble(right));
}

template int relational<CneRelation>(const TalObject*, const TalObject*);

int TalObject::ce(const TalObject* obj) const {
  return relational<CeRelation>(this, obj);
}
int TalObject::cl(const TalObject* obj) const {
  return relational<ClRelation>(this, obj);
}
int TalObject::cg(const TalObject* obj) const {
  return relational<CgRelation>(this, obj);
}
int TalObject::cle(const TalObject* obj) const {
  return relational<CleRelation>(this, obj);
}
int TalObject::cge(const TalObject* obj) const {
  return relational<CgeRelation>(this, obj);
}

int TalObject::cmp(const TalObject* obj) const {
  return compareValues(this, obj);
}

int TalObject::equ(const TalObject* obj) const {
  return compareValues(this, obj) != 0;
}

// Every whole atom counts as an integer here, infinities included.
int TalObject::isinteger(const TalObject* obj) {
  if (obj->type == T_ATOM) return obj->aVal == std::floor(obj->aVal);
  return obj->type == T_INTEGER;
}

int TalObject::isatom(const TalObject* obj) {
  return !obj->isSequence();
}

int TalObject::issequence(const TalObject* obj) {
  return obj->isSequence();
}

}  // namespace tal
