#pragma once
// The result register: the variable that comparisons and kind tests write,
// selected by SETRV. It points into the variable array and owns nothing.
#include <cstdint>

#include "values/talobject.h"

namespace tal {

extern TalObject* rv;

// Makes the result-register variable the integer val. A register must have
// been selected; the instruction handlers check that before calling.
inline void setRv(int32_t val) {
  rv->setInteger(val);
}

}  // namespace tal
