// Comparisons and kind tests. Every result is written to the result register
// only after both operands have been read.
#include "values/compare.h"

#include <cmath>

#include "machine/vars.h"
#include "runtime/output.h"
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
void relational(const TalObject* left, const TalObject* right) {
  if (left->isSequence()) {
    // A sequence on the left is reported and the program goes on, the
    // result register keeping its value.
    outFormat("can't %s sequences.\n", Rel::word);
    return;
  }
  if (right->isSequence())
    fatal("can't %s %s, sequence.\n", Rel::word, left->type == T_INTEGER ? "integer" : "atom");
  bool r = left->type == T_INTEGER && right->type == T_INTEGER ? Rel::test(left->iVal, right->iVal)
                                                               : Rel::test(asDouble(left), asDouble(right));
  setRv(r);
}

template void relational<CneRelation>(const TalObject*, const TalObject*);

void TalObject::ce(const TalObject* obj) const {
  relational<CeRelation>(this, obj);
}
void TalObject::cl(const TalObject* obj) const {
  relational<ClRelation>(this, obj);
}
void TalObject::cg(const TalObject* obj) const {
  relational<CgRelation>(this, obj);
}
void TalObject::cle(const TalObject* obj) const {
  relational<CleRelation>(this, obj);
}
void TalObject::cge(const TalObject* obj) const {
  relational<CgeRelation>(this, obj);
}

void TalObject::cmp(const TalObject* obj) const {
  setRv(compareValues(this, obj));
}

// 0 for equal values, 1 for different ones.
void TalObject::equ(const TalObject* obj) const {
  setRv(compareValues(this, obj) != 0);
}

// The kind tests reset the register first, so a test of the register itself
// examines the integer it has just become.
void TalObject::isinteger(const TalObject* obj) {
  setInteger(0);
  if (obj->type == T_INTEGER)
    iVal = 1;
  else if (obj->type == T_ATOM)
    iVal = obj->aVal == std::floor(obj->aVal);
}

void TalObject::isatom(const TalObject* obj) {
  setInteger(0);
  iVal = !obj->isSequence();
}

void TalObject::issequence(const TalObject* obj) {
  setInteger(0);
  iVal = obj->isSequence();
}

}  // namespace tal
