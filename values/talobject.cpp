// The value class: deep copy for every overlap, the other copy primitives,
// and the storage procedures (make, grow, reshape, release).
#include "values/talobject.h"

#include <new>

#include "runtime/memory.h"
#include "runtime/stop.h"

namespace tal {

namespace {

void initPlaces(TalObject* p, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) new (p + i) TalObject();
}

}  // namespace

TalObject* TalObject::newStorage(Heap& h, int32_t n) {
  if (n == 0) return nullptr;
  auto* p = static_cast<TalObject*>(h.alloc(storageBytes(n)));
  initPlaces(p, 0, n);
  return p;
}

TalObject* TalObject::newStorageOf(Heap& h, int32_t n, const TalObject* s) {
  if (n == 0) return nullptr;
  auto* p = static_cast<TalObject*>(h.alloc(storageBytes(n)));
  if (s->type == T_INTEGER) {
    int32_t v = s->iVal;
    for (int32_t i = 0; i < n; ++i) (new (p + i) TalObject())->iVal = v;
  } else {
    double v = s->aVal;
    for (int32_t i = 0; i < n; ++i) {
      TalObject* e = new (p + i) TalObject();
      e->type = T_ATOM;
      e->aVal = v;
    }
  }
  return p;
}

void TalObject::makeSequence(Heap& h, int32_t n) {
  TalObject* s = newStorage(h, n);
  if (isSequence()) releaseStorage();
  children = s;
  type = T_SEQUENCE;
  size = n;
  actualSize = n;
  room = n;
}

// The capacity grows to exactly c places. The block underneath may be larger:
// when a sequence grows step by step (append, concatenation) the block is
// enlarged by half again, so that n appends cost O(n) moves in all, while
// actualSize still says exactly c and the spare room (`room`) stays
// invisible. The room depends only on the sizes asked for, so the memory
// count and the point where it runs out are the same on every run.
void TalObject::reshape(Heap& h, int32_t n) {
  if (isSequence()) {
    size = n;
    if (actualSize < n) growStorage(h, n);
  } else {
    children = newStorage(h, n);
    type = T_SEQUENCE;
    size = n;
    actualSize = n;
    room = n;
  }
}

bool TalObject::tryGrowStorage(Heap& h, int32_t c) {
  if (room < c) {
    int64_t roomy = static_cast<int64_t>(room) + room / 2;
    void* p = nullptr;
    int32_t got = c;
    if (roomy > c && roomy <= INT32_MAX) {
      got = static_cast<int32_t>(roomy);
      p = h.tryRealloc(children, storageBytes(room), storageBytes(got));
    }
    if (!p) {
      got = c;
      p = h.tryRealloc(children, storageBytes(room), storageBytes(c));
    }
    if (!p) return false;
    children = static_cast<TalObject*>(p);
    room = got;
  }
  initPlaces(children, actualSize, c);
  actualSize = c;
  return true;
}

void TalObject::growStorage(Heap& h, int32_t c) {
  if (!tryGrowStorage(h, c)) outOfMemory();
}

// Storage is freed level by level with an explicit stack of pending arrays,
// so the depth of a value never reaches the C++ stack.
void TalObject::releaseStorage() {
  struct Pending {
    TalObject* items;
    int32_t count;
    int32_t room;
  };
  TalObject* items = children;
  int32_t count = actualSize;
  // Flat storage, the common case, needs no stack at all.
  bool nested = false;
  for (int32_t i = 0; i < count; ++i)
    if (items[i].isSequence()) {
      nested = true;
      break;
    }
  if (!nested) {
    release(items, storageBytes(room));
    return;
  }
  WalkStack<Pending> pending;
  pending.push({items, count, room});
  while (!pending.empty()) {
    Pending p = pending.pop();
    for (int32_t i = p.count - 1; i >= 0; --i) {
      TalObject& e = p.items[i];
      if (e.isSequence()) {
        pending.push({e.children, e.actualSize, e.room});
        e.type = T_INTEGER;  // its storage is now owned by the stack
      }
    }
    release(p.items, storageBytes(p.room));
  }
}

// Deep copy of a sequence into this value, level by level. Where this value
// (or one of its elements) is already a sequence the copy goes into the
// existing storage, enlarged to exactly the size needed; otherwise it gets
// fresh storage of exactly the source's size.
void TalObject::copySequence(Heap& h, const TalObject* src) {
  auto leaf = [](TalObject* d, const TalObject* s) {
    if (d->isSequence()) d->releaseStorage();
    d->copyScalar(s);
  };
  // A flat source, the common case, in one pass without the walk; from its
  // first element that is a sequence on, the walk does it all (the scalars
  // before it copied once more, to the same).
  int32_t n = src->size;
  reshape(h, n);
  const TalObject* s = src->children;
  TalObject* d = children;
  int32_t i = 0;
  for (; i < n && !s[i].isSequence(); ++i) leaf(d + i, s + i);
  if (i < n) followShape(h, this, src, leaf);
}

// Only the elements, places 0 to size-1, are looked at, at every level:
// spare places are never looked into. That is sound because no operand of
// mov can lie in a spare place or below one. mov's operands are either
// values that lie in no storage at all (variables, immediates, value-stack
// slots, temporaries) or an element picked by movdi or movsi, whose index
// is checked against `size` first; every other copy into or out of storage
// (append, concen, repeat, the walks of copySequence) goes through
// movDisjoint, never through here. So a pointer into a spare place, or into
// the storage of a value that lies in one, is never asked about, and a
// sequence with much spare room costs only its elements.
bool treeContains(const TalObject* outer, const TalObject* inner) {
  if (outer == inner) return true;
  if (!outer->isSequence()) return false;
  WalkStack<const TalObject*> pending;
  pending.push(outer);
  while (!pending.empty()) {
    const TalObject* v = pending.pop();
    const TalObject* items = v->children;
    if (inner >= items && inner < items + v->size) return true;
    for (int32_t i = 0; i < v->size; ++i)
      if (items[i].isSequence()) pending.push(items + i);
  }
  return false;
}

void TalObject::takeFresh(Heap& h, TalObject* tmp) {
  if (isSequence()) {
    movDisjoint(h, tmp);
    return;
  }
  fastmov(tmp);
  tmp->type = T_INTEGER;
  tmp->iVal = 0;
}

void TalObject::mov(Heap& h, const TalObject* obj) {
  if (obj == this) return;
  bool overlap = (isSequence() && treeContains(this, obj)) || (obj->isSequence() && treeContains(obj, this));
  if (!overlap) {
    movDisjoint(h, obj);
    return;
  }
  // Copy first, so that nothing released or overwritten is read afterwards.
  TalObject tmp;
  tmp.movDisjoint(h, obj);
  takeFresh(h, &tmp);
}

}  // namespace tal
