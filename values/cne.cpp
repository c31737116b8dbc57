// cne: 1 when the operands differ, also when either is a NaN.
#include "values/compare.h"
#include "values/relations.h"

namespace tal {

void TalObject::cne(const TalObject* obj) const {
  relational<CneRelation>(this, obj);
}

}  // namespace tal
