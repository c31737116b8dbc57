// D += obj, element-wise: integers wrap at 32 bits, atoms follow IEEE 754.
#include "values/elementwise.h"

namespace tal {

namespace {
struct AddRule {
  static constexpr const char* word = "add";
  static int32_t ints(int32_t a, int32_t b) { return wrapAdd(a, b); }
  static void apply(TalObject* d, const TalObject* o) {
    if (d->type == T_INTEGER && o->type == T_INTEGER)
      d->iVal = ints(d->iVal, o->iVal);
    else
      d->setAtom(asDouble(d) + asDouble(o));
  }
};
}  // namespace

void TalObject::add(const TalObject* obj) {
  binaryOp<AddRule>(this, obj);
}

}  // namespace tal
