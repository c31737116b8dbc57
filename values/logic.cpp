// Logic and bit operations, element-wise; their results are always integers.
#include "values/elementwise.h"

namespace tal {

namespace {

// None of the binary rules here gives Rule::ints, so binaryOp skips its integer loops and calls
// apply for each scalar pair.
struct AndRule {
  static constexpr const char* word = "and";
  static void apply(TalObject* d, const TalObject* o) { d->setInteger(isTrue(d) && isTrue(o)); }
};
struct OrRule {
  static constexpr const char* word = "or";
  static void apply(TalObject* d, const TalObject* o) { d->setInteger(isTrue(d) || isTrue(o)); }
};
// Two integers compare by value (2 xor 3 is 1); with an atom, by truth value.
struct XorRule {
  static constexpr const char* word = "xor";
  static void apply(TalObject* d, const TalObject* o) {
    // Writing iVal alone is enough here because d already has the integer type; the other branch
    // needs setInteger since d may be an atom. There, two true operands give 0 even when their
    // values differ.
    if (d->type == T_INTEGER && o->type == T_INTEGER)
      d->iVal = d->iVal != o->iVal;
    else
      d->setInteger(isTrue(d) != isTrue(o));
  }
};
struct AndbitsRule {
  static constexpr const char* word = "andbits";
  static void apply(TalObject* d, const TalObject* o) { d->setInteger(integerOf(d) & integerOf(o)); }
};
struct OrbitsRule {
  static constexpr const char* word = "orbits";
  static void apply(TalObject* d, const TalObject* o) { d->setInteger(integerOf(d) | integerOf(o)); }
};
struct XorbitsRule {
  static constexpr const char* word = "xorbits";
  static void apply(TalObject* d, const TalObject* o) { d->setInteger(integerOf(d) ^ integerOf(o)); }
};
// not works on the integer conversion, so every atom in (-1, 1) gives 1.
struct NotRule {
  static void apply(TalObject* d) { d->setInteger(integerOf(d) == 0); }
};
// A unary rule needs no word: without a second operand, no scalar can meet a sequence.
struct NotbitsRule {
  // In two's complement this is -x - 1, so 5 becomes -6.
  static void apply(TalObject* d) { d->setInteger(~integerOf(d)); }
};

}  // namespace

void TalObject::and_(const TalObject* obj) {
  binaryOp<AndRule>(this, obj);
}
void TalObject::or_(const TalObject* obj) {
  binaryOp<OrRule>(this, obj);
}
void TalObject::xor_(const TalObject* obj) {
  binaryOp<XorRule>(this, obj);
}
// Equal sizes pair up: {6, 5} with {3, 1} gives {2, 1}. With {3, 1, 1} instead, 6 meets the whole
// sequence and the program stops.
void TalObject::andbits(const TalObject* obj) {
  binaryOp<AndbitsRule>(this, obj);
}
void TalObject::orbits(const TalObject* obj) {
  binaryOp<OrbitsRule>(this, obj);
}
void TalObject::xorbits(const TalObject* obj) {
  binaryOp<XorbitsRule>(this, obj);
}
void TalObject::not_() {
  unaryOp<NotRule>(this);
}
void TalObject::notbits() {
  unaryOp<NotbitsRule>(this);
}

}  // namespace tal
