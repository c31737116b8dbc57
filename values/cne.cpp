// cne: 1 when the operands differ, also when either is a NaN.
#include "values/compare.h"
#include "values/relations.h"

namespace tal {

int TalObject::cne(const TalObject* obj) const {
  return relational<CneRelation>(this, obj);
}

}  // namespace tal
