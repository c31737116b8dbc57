#pragma once
// Ordering of values, and the shape of the relational comparisons, shared
// by the comparison units (compare, cne).
#include "values/talobject.h"

namespace tal {

// -1, 0 or 1. Two numbers compare as doubles unless both are integers; a NaN
// on either side gives 1. A number is below any sequence. Two sequences
// compare element by element, the first unequal pair deciding; when every
// pair within the shorter length is equal, the shorter sequence is the
// lesser and two of the same length are equal.
int compareValues(const TalObject* left, const TalObject* right);

// The six relational comparisons share one shape; each gives only its test.
// 1 or 0; -1 when the left operand is a sequence (no result; the caller
// reports it).
template <class Rel>
int relational(const TalObject* left, const TalObject* right);

}  // namespace tal
