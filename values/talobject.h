#pragma once
// The machine's one value type: an integer, an atom (a double) or a sequence
// of values held inline in one array of element storage.
//
// A value is a tree: each sequence owns its storage exclusively and every copy
// between values is deep. Storage holds `actualSize` places; the first `size`
// are the elements, the rest spare places that are kept for later growth.
// No value holds a pointer into itself, so storage may be moved bytewise
// (realloc, fastmov).
//
// Every walk over a nested value is iterative: a value nested a million levels
// deep is copied, released, compared or combined without deep C++ recursion.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/attributes.h"
#include "runtime/memory.h"
#include "values/relations.h"
#include "values/walkstack.h"

namespace tal {

enum : int32_t { T_INTEGER = 1, T_ATOM = 2, T_SEQUENCE = 3 };

class TalObject {
 public:
  union {
    int32_t iVal;
    double aVal;
    TalObject* children;
  };
  int32_t type;
  int32_t size;
  int32_t actualSize;
  // Sequence only: the places the storage block holds, actualSize or more.
  // A sequence that grows step by step gets room beyond its capacity (see
  // growStorage); no operation shows it, and the memory count and release
  // take the block's size from it.
  int32_t room;

  TalObject() : iVal(0), type(T_INTEGER), size(0), actualSize(0), room(0) {}
  TalObject(Heap& h, const TalObject* obj) : TalObject() { mov(h, obj); }
  ~TalObject() {
    if (type == T_SEQUENCE) releaseStorage();
  }
  TalObject(const TalObject&) = delete;
  TalObject& operator=(const TalObject&) = delete;

  // ---- The representation, for code outside the values --------------------
  // Handlers, the native tier's emitter, the describer and the tools read
  // and write values through these and the layout constants below, never
  // through the fields, so that the representation can change here alone.
  // The machine makes no kinds but these three.
  int32_t kind() const { return type; }
  bool isInteger() const { return type == T_INTEGER; }
  bool isAtom() const { return type == T_ATOM; }
  bool isSequence() const { return type == T_SEQUENCE; }
  int32_t integer() const { return iVal; }  // an integer's value
  double atom() const { return aVal; }      // an atom's value
  // A sequence's elements: places 0 to length()-1 of its storage, which
  // holds capacity() places.
  int32_t length() const { return size; }
  int32_t capacity() const { return actualSize; }
  TalObject* elements() { return children; }
  const TalObject* elements() const { return children; }
  // A new value of the kind the value has already: the kind stays.
  void storeInteger(int32_t v) { iVal = v; }
  void storeAtom(double v) { aVal = v; }

  // ---- Part of every kind change --------------------------------------
  TAL_INLINE void setInteger(int32_t v) {
    if (isSequence()) releaseStorage();
    type = T_INTEGER;
    iVal = v;
  }
  void setAtom(double v) {
    if (isSequence()) releaseStorage();
    type = T_ATOM;
    aVal = v;
  }

  // ---- Copies -----------------------------------------------------------
  // Five ways to copy, each for what the speed needs; the line after "Pre:"
  // is what the caller guarantees.
  //
  // This value becomes a deep copy of obj as it stood when mov began.
  // Pre: none; obj may lie inside this value or this value inside obj.
  void mov(Heap& h, const TalObject* obj);
  // mov without the overlap test.
  // Pre: neither lies inside the other (distinct variables and immediates
  // never do); obj may be this value itself.
  TAL_INLINE void movDisjoint(Heap& h, const TalObject* obj) {
    if (obj == this) return;
    if (!obj->isSequence()) {
      if (isSequence()) releaseStorage();
      type = obj->type;
      if (obj->type == T_INTEGER)
        iVal = obj->iVal;
      else
        aVal = obj->aVal;
      return;
    }
    copySequence(h, obj);
  }
  // This value becomes a copy of the scalar s.
  // Pre: neither this value nor s is a sequence (nothing to release).
  TAL_INLINE void copyScalar(const TalObject* s) {
    type = s->type;
    std::memcpy(static_cast<void*>(this), s, sizeof(double));
  }
  // Takes over obj's kind and contents without copying or releasing.
  // Pre: this value owns no storage, and the caller leaves exactly one of the
  // two as the owner of obj's.
  void fastmov(const TalObject* obj) {
    type = obj->type;
    if (type == T_INTEGER)
      iVal = obj->iVal;
    else if (type == T_ATOM)
      aVal = obj->aVal;
    else {
      children = obj->children;
      size = obj->size;
      actualSize = obj->actualSize;
      room = obj->room;
    }
  }
  // Takes the contents of tmp, leaving it integer 0, with exactly the result
  // mov(tmp) would give (it copies when this value has storage to reuse).
  // Pre: tmp is a fresh deep copy that nothing else refers to.
  void takeFresh(Heap& h, TalObject* tmp);

  // ---- Element storage --------------------------------------------------
  // New storage of n places, each integer 0 (null for n == 0); its owner's
  // room is n.
  static TalObject* newStorage(Heap& h, int32_t n);
  // The same, each place a copy of the scalar s.
  static TalObject* newStorageOf(Heap& h, int32_t n, const TalObject* s);
  // Destroys all actualSize places, spare ones included, then frees the
  // storage; changes no field.
  void releaseStorage();
  // Grows to exactly c places (c > actualSize); new places are integer 0.
  void growStorage(Heap& h, int32_t c);
  bool tryGrowStorage(Heap& h, int32_t c);  // false when memory is exhausted
  // Makes this value a sequence of n elements with fresh storage of n places.
  void makeSequence(Heap& h, int32_t n);
  // Makes this value a sequence of n elements the way a copy does: a
  // sequence keeps its storage, grown to exactly n places if too small (the
  // places keep their values); anything else gets fresh storage of n.
  void reshape(Heap& h, int32_t n);

  // ---- Sequence operations ------------------------------------------------
  // Those that copy or make storage take the heap it comes from.
  void movdi(Heap& h, const TalObject* index, const TalObject* val);
  void movsi(Heap& h, const TalObject* index, const TalObject* val);
  void append(Heap& h, const TalObject* obj);
  void prepend(Heap& h, const TalObject* obj);
  void concen(Heap& h, const TalObject* obj);
  void movlen(const TalObject* obj);
  void repeat(Heap& h, const TalObject* n);

  // ---- Arithmetic and logic (element-wise) -------------------------------
  void add(const TalObject* obj);
  void sub(const TalObject* obj);
  void mul(const TalObject* obj);
  void div(const TalObject* obj);
  void remainder(const TalObject* obj);
  void power(const TalObject* obj);
  void and_(const TalObject* obj);
  void or_(const TalObject* obj);
  void xor_(const TalObject* obj);
  void andbits(const TalObject* obj);
  void orbits(const TalObject* obj);
  void xorbits(const TalObject* obj);
  void not_();
  void notbits();

  // ---- Math functions and random numbers ----------------------------------
  void Floor();
  void Sqrt();
  void Sin();
  void Cos();
  void Tan();
  void arcsin();
  void arccos();
  void arctan();
  void Log();
  // The generator's state is the machine's IX, advanced once per integer.
  void rand(Heap& h, double& IX, const TalObject* v);

  // ---- Comparisons and kind tests ------------------------------------------
  // Each gives its result; the handlers write it to the result register.
  // The relational ones give 1 or 0, or -1 for no result: a sequence on the
  // left, which the caller reports ("can't ce sequences."; the register
  // keeps its value). A number on the left with a sequence on the right is
  // a fault.
  int ce(const TalObject* obj) const;
  int cne(const TalObject* obj) const;
  int cl(const TalObject* obj) const;
  int cg(const TalObject* obj) const;
  int cle(const TalObject* obj) const;
  int cge(const TalObject* obj) const;
  int cmp(const TalObject* obj) const;  // -1, 0 or 1
  int equ(const TalObject* obj) const;  // 0 for equal values, else 1
  // 1 or 0 for the tested value obj.
  static int isinteger(const TalObject* obj);
  static int isatom(const TalObject* obj);
  static int issequence(const TalObject* obj);

 private:
  void copySequence(Heap& h, const TalObject* obj);
};

// The layout, for generated code: a value is kValueBytes bytes; the payload
// (the integer, the atom or the storage pointer) lies at kValuePayload, the
// kind at kValueKind, a sequence's length at kValueLength and its capacity at
// kValueCapacity. A scalar's payload is the 8 bytes from kValuePayload: a
// copy of a scalar moves them and the kind.
inline constexpr int32_t kValueBytes = 24;
inline constexpr int32_t kValuePayload = 0;
inline constexpr int32_t kValueKind = 8;
inline constexpr int32_t kValueLength = 12;
inline constexpr int32_t kValueCapacity = 16;
static_assert(sizeof(TalObject) == kValueBytes && alignof(TalObject) == 8, "a value is three words");
static_assert(offsetof(TalObject, iVal) == kValuePayload && offsetof(TalObject, aVal) == kValuePayload &&
                  offsetof(TalObject, children) == kValuePayload && offsetof(TalObject, type) == kValueKind &&
                  offsetof(TalObject, size) == kValueLength &&
                  offsetof(TalObject, actualSize) == kValueCapacity,
              "the layout constants name the fields");

// The kinds of two scalars in one number: T_INTEGER only when both are
// integers, T_ATOM only when both are atoms (the kinds are bits 1 and 2).
inline int32_t pairKinds(const TalObject* a, const TalObject* b) {
  return a->kind() | b->kind();
}
static_assert((T_INTEGER | T_ATOM) != T_INTEGER && (T_INTEGER | T_ATOM) != T_ATOM &&
                  (T_SEQUENCE | T_INTEGER) == T_SEQUENCE && (T_SEQUENCE | T_ATOM) == T_SEQUENCE,
              "pairKinds tells two integers and two atoms from every other pair");

// The bytes of a storage block of n places.
constexpr size_t storageBytes(int32_t n) {
  return static_cast<size_t>(n) * sizeof(TalObject);
}

// The random generator: its state IX (a member of each machine) starts at
// kRandomSeed and is always a whole number from 1 to 2147483646; myrandom
// advances it one step and gives x = IX / (2^31 - 1), in (0, 1).
inline constexpr double kRandomSeed = 2000000000.0;
double myrandom(double& IX);

// Remainder of truncating division of doubles; a zero divisor aborts with
// "Can't remainder x, 0".
double myRemainder(double a, double b);

// Calls leaf(e) for every element of the sequence seq that is not itself a
// sequence, depth first in index order, with a stack of levels on the heap.
template <class Value, class Leaf>
void forEachLeaf(Value* seq, Leaf leaf) {
  struct Frame {
    Value* items;
    int32_t i, n;
  };
  WalkStack<Frame> frames;
  Frame f{seq->children, 0, seq->size};
  for (;;) {
    while (f.i < f.n) {
      Value* e = f.items + f.i++;
      if (!e->isSequence()) {
        leaf(e);
      } else {
        frames.push(f);
        f = Frame{e->children, 0, e->size};
      }
    }
    if (frames.empty()) return;
    f = frames.pop();
  }
}

// Gives dst the shape of the sequence src, level by level, the way a copy
// does (TalObject::reshape at every level), and calls leaf(d, s) for every
// element s of src that is not itself a sequence, with d its place in dst,
// depth first in index order.
template <class Leaf>
void followShape(Heap& h, TalObject* dst, const TalObject* src, Leaf leaf) {
  struct Frame {
    TalObject* dst;
    const TalObject* src;
    int32_t i, n;
  };
  dst->reshape(h, src->size);
  WalkStack<Frame> frames;
  Frame f{dst->children, src->children, 0, src->size};
  for (;;) {
    while (f.i < f.n) {
      TalObject* d = f.dst + f.i;
      const TalObject* s = f.src + f.i;
      ++f.i;
      if (!s->isSequence()) {
        leaf(d, s);
      } else {
        d->reshape(h, s->size);
        frames.push(f);
        f = Frame{d->children, s->children, 0, s->size};
      }
    }
    if (frames.empty()) return;
    f = frames.pop();
  }
}

// True when `inner` is `outer` or one of its elements at any depth. Spare
// places are not looked into: no operand can lie there (talobject.cpp).
bool treeContains(const TalObject* outer, const TalObject* inner);

// The word for a kind in the machine's messages.
inline const char* kindName(int32_t type) {
  return type == T_INTEGER ? "integer" : type == T_ATOM ? "atom" : "sequence";
}

// Integer conversion of an atom: truncation toward zero; NaN and values whose
// truncation lies outside the 32-bit range give -2147483648, as the x86-64
// conversion instruction does, so the result is the same on every compiler.
inline int32_t atomToInt(double a) {
  if (a > -2147483649.0 && a < 2147483648.0) return static_cast<int32_t>(a);
  return INT32_MIN;
}

// The integer a scalar stands for where one is expected (an index, a count,
// a label, a bit pattern): an atom truncates toward zero. v is not a
// sequence; each caller says what a sequence means in its place.
inline int32_t integerOf(const TalObject* v) {
  return v->type == T_INTEGER ? v->iVal : atomToInt(v->aVal);
}

// Wrap-around arithmetic on 32-bit integers, done in unsigned arithmetic.
inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The value of a scalar as a double (an integer converts exactly).
inline double asDouble(const TalObject* v) {
  return v->type == T_INTEGER ? static_cast<double>(v->iVal) : v->aVal;
}

// Truth value of a scalar: it compares unequal to zero (TruthRelation), so
// an atom that is not a number is true and both zeros are false.
inline bool isTrue(const TalObject* v) {
  return v->type == T_INTEGER ? TruthRelation::test(v->iVal, 0) : TruthRelation::test(v->aVal, 0.0);
}

}  // namespace tal
