// remainder and power, element-wise.
#include <cmath>

#include "values/divisor.h"
#include "values/elementwise.h"

namespace tal {

// Remainder of truncating division of two doubles: the magnitude is
// fmod(|a|, |b|), exact; the sign follows the dividend, also for a zero
// result and a dividend of -0.0.
double myRemainder(double a, double b) {
  if (b == 0.0) fatal("Can't remainder x, 0");
  return std::copysign(std::fmod(std::fabs(a), std::fabs(b)), a);
}

namespace {

struct RemainderRule {
  static constexpr const char* word = "remainder";
  static int32_t ints(int32_t a, int32_t b) {
    if (b == 0) fatal("Can't remainder integer, 0\n");
    return b == -1 ? 0 : a % b;
  }
  // Every divisor but 0, whose message comes from ints.
  static bool invariantFor(int32_t b) { return b != 0; }
  using Invariant = DivisorInvariant<&InvariantDivisor::remainder>;
  static void apply(TalObject* d, const TalObject* o) {
    if (d->type == T_INTEGER && o->type == T_INTEGER) {
      d->iVal = ints(d->iVal, o->iVal);
    } else {
      d->setAtom(myRemainder(asDouble(d), asDouble(o)));
    }
  }
};

struct PowerRule {
  static constexpr const char* word = "power";
  static void apply(TalObject* d, const TalObject* o) {
    double r = std::pow(asDouble(d), asDouble(o));
    if (d->type == T_INTEGER && o->type == T_INTEGER)
      d->iVal = atomToInt(r);
    else
      d->setAtom(r);
  }
};

}  // namespace

void TalObject::remainder(const TalObject* obj) {
  binaryOp<RemainderRule>(this, obj);
}
void TalObject::power(const TalObject* obj) {
  binaryOp<PowerRule>(this, obj);
}

}  // namespace tal
