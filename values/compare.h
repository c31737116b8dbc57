#pragma once
// Ordering of values, shared by the comparison instructions.
#include "values/talobject.h"

namespace tal {

// -1, 0 or 1. Two numbers compare as doubles unless both are integers; a NaN
// on either side gives 1. A number is below any sequence. Two sequences
// compare element by element, the first unequal pair deciding; when every
// pair within the shorter length is equal, the shorter sequence is the
// lesser and two of the same length are equal.
int compareValues(const TalObject* left, const TalObject* right);

// The six relational comparisons share one shape; each gives only its test.
template <class Rel>
void relational(const TalObject* left, const TalObject* right);

}  // namespace tal
