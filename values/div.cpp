// D /= obj, element-wise. Integer division truncates toward zero; the one
// quotient that does not fit, -2147483648 / -1, wraps to -2147483648.
#include "values/divisor.h"
#include "values/elementwise.h"

namespace tal {

namespace {
struct DivRule {
  static constexpr const char* word = "div";
  static int32_t ints(int32_t a, int32_t b) {
    if (b == 0) fatal("Can't div integer, 0\n");
    return b == -1 ? wrapSub(0, a) : a / b;
  }
  static bool invariantFor(int32_t b) { return b != 0; }
  using Invariant = DivisorInvariant<&InvariantDivisor::quotient>;
  static void apply(TalObject* d, const TalObject* o) {
    if (d->type == T_INTEGER && o->type == T_INTEGER) {
      d->iVal = ints(d->iVal, o->iVal);
    } else {
      d->setAtom(asDouble(d) / asDouble(o));
    }
  }
};
}  // namespace

void TalObject::div(const TalObject* obj) {
  binaryOp<DivRule>(this, obj);
}

}  // namespace tal
