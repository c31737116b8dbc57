#pragma once
// The result register: the variable that comparisons and kind tests write,
// selected by SETRV (the machine's rv). It points into the variable array
// and owns nothing.
#include <cstdint>

#include "machine/machine.h"

namespace tal {

// Makes the result-register variable the integer val. A register must have
// been selected; the instruction handlers check that before calling.
inline void setRv(Machine& m, int32_t val) {
  m.rv->setInteger(val);
}

}  // namespace tal
