// Operations that build sequences and take them apart. Elements are numbered
// from 1. Added elements use spare places first; storage grows to exactly
// the new size and never shrinks while the value stays a sequence.
//
// An operand that is the destination itself is first copied into a temporary,
// so every operation acts on its operands as they stood when it began.
#include <cstdint>
#include <new>

#include "runtime/stop.h"
#include "values/talobject.h"

namespace tal {

namespace {

// The integer an index or count operand stands for; a sequence cannot stand
// for one.
int32_t integerOperand(const TalObject* v, const char* op, const char* what) {
  if (v->isSequence()) fatal("Can't %s %s sequence\n", op, what);
  return integerOf(v);
}

int32_t checkedIndex(const TalObject* seq, const TalObject* index, const char* op) {
  int32_t k = integerOperand(index, op, "index");
  if (k < 1 || k > seq->size) fatal("Can't %s index %d, size %d\n", op, k, seq->size);
  return k;
}

// The size after adding m elements to n; one past the 32-bit range can never
// be allocated anyway.
int32_t grownSize(int32_t n, int64_t m) {
  int64_t total = static_cast<int64_t>(n) + m;
  if (total > INT32_MAX) outOfMemory();
  return static_cast<int32_t>(total);
}

// {first, second}: the result of adding to a scalar.
// The new storage is owned by a local value until it is complete, so that a
// stop that unwinds from inside a copy (out of memory) frees it.
void makePair(Heap& h, TalObject* d, const TalObject* first, const TalObject* second) {
  TalObject pair;
  pair.makeSequence(h, 2);
  pair.children[0].movDisjoint(h, first);
  pair.children[1].movDisjoint(h, second);
  d->takeFresh(h, &pair);  // d is a scalar: the storage is handed over
}

// The last place of a sequence that has just been made one longer receives
// obj (or the temporary copy tmp when obj was the destination itself).
void fillPlace(Heap& h, TalObject* place, const TalObject* obj, TalObject* tmp) {
  if (obj == tmp)
    place->takeFresh(h, tmp);
  else
    place->movDisjoint(h, obj);
}

}  // namespace

void TalObject::movdi(Heap& h, const TalObject* index, const TalObject* val) {
  if (!isSequence()) fatal("Can't movdi into %s\n", kindName(type));
  int32_t k = checkedIndex(this, index, "movdi");
  // With val being this sequence, the element receives the whole sequence as
  // it stood before: the one case where the two overlap.
  if (val == this)
    children[k - 1].mov(h, val);
  else
    children[k - 1].movDisjoint(h, val);
}

void TalObject::movsi(Heap& h, const TalObject* index, const TalObject* val) {
  if (!val->isSequence()) fatal("Can't movsi from %s\n", kindName(val->type));
  int32_t k = checkedIndex(val, index, "movsi");
  if (val == this)
    mov(h, val->children + (k - 1));
  else
    movDisjoint(h, val->children + (k - 1));
}

void TalObject::append(Heap& h, const TalObject* obj) {
  if (!isSequence()) {
    makePair(h, this, this, obj);
    return;
  }
  // A scalar into a place already there or in the block's room (the common
  // case of a sequence built element by element): no copy to make first.
  if (!obj->isSequence() && size < INT32_MAX) {
    if (actualSize > size) {
      children[size].movDisjoint(h, obj);  // a spare place: it may hold storage
      ++size;
      return;
    }
    if (room > size) {
      (new (children + size) TalObject())->copyScalar(obj);
      actualSize = ++size;
      return;
    }
  }
  TalObject tmp;
  if (obj == this) {
    tmp.movDisjoint(h, this);
    obj = &tmp;
  }
  if (size == INT32_MAX || (actualSize <= size && !tryGrowStorage(h, size + 1))) {
    fatal("newElements == 0 %lld %d\n", static_cast<long long>(size) + 1, actualSize);
  }
  ++size;
  fillPlace(h, children + size - 1, obj, &tmp);
}

void TalObject::prepend(Heap& h, const TalObject* obj) {
  if (!isSequence()) {
    makePair(h, this, obj, this);
    return;
  }
  TalObject tmp;
  if (obj == this) {
    tmp.movDisjoint(h, this);
    obj = &tmp;
  }
  int32_t n = grownSize(size, 1);
  if (actualSize < n) {
    growStorage(h, n);
  } else if (n > 1 && children[n - 1].isSequence()) {
    // The spare place that the last element moves into may hold storage left
    // over from longer contents; it would be lost by the shift.
    children[n - 1].setInteger(0);
  }
  size = n;
  for (int32_t i = n - 2; i >= 0; --i) children[i + 1].fastmov(children + i);
  if (n > 1) {
    // Its storage now belongs to place 1.
    children[0].type = T_INTEGER;
    children[0].iVal = 0;
  }
  fillPlace(h, children, obj, &tmp);
}

void TalObject::concen(Heap& h, const TalObject* obj) {
  if (!isSequence()) {
    if (!obj->isSequence()) {
      makePair(h, this, this, obj);
      return;
    }
    // A scalar followed by the elements of a sequence.
    int32_t m = obj->size;
    TalObject joined;  // owns the storage until it is complete, as in makePair
    joined.makeSequence(h, grownSize(m, 1));
    joined.children[0].movDisjoint(h, this);
    for (int32_t j = 0; j < m; ++j) joined.children[1 + j].movDisjoint(h, obj->children + j);
    takeFresh(h, &joined);
    return;
  }
  if (!obj->isSequence()) {
    int32_t n = grownSize(size, 1);
    if (actualSize < n) growStorage(h, n);
    size = n;
    children[n - 1].movDisjoint(h, obj);
    return;
  }
  int32_t s = size;
  int32_t m = obj->size;
  int32_t n = grownSize(s, m);
  if (actualSize < n) growStorage(h, n);
  size = n;
  // Read obj's storage only now: when obj is this sequence it may have moved.
  // Its first s places are not written by the loop.
  const TalObject* src = obj->children;
  for (int32_t j = 0; j < m; ++j) children[s + j].movDisjoint(h, src + j);
}

void TalObject::movlen(const TalObject* obj) {
  // Only a sequence has a length; an integer or atom counts as 0, also one
  // that was a sequence before.
  setInteger(obj->isSequence() ? obj->size : 0);
}

void TalObject::repeat(Heap& h, const TalObject* n) {
  int32_t c = integerOperand(n, "repeat", "count");
  if (c < 0) fatal("Can't repeat count %d\n", c);
  if (!isSequence()) {  // a scalar: the places are filled as they are made
    TalObject* s = newStorageOf(h, c, this);
    children = s;
    type = T_SEQUENCE;
    size = c;
    actualSize = c;
    room = c;
    return;
  }
  TalObject copies;  // owns the storage until it is complete, as in makePair
  copies.makeSequence(h, c);
  for (int32_t i = 0; i < c; ++i) copies.children[i].movDisjoint(h, this);
  if (isSequence()) releaseStorage();
  fastmov(&copies);
  copies.type = T_INTEGER;
}

}  // namespace tal
