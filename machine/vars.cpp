// The result register: the variable that SETRV selects and the handlers of
// the comparisons and kind tests write.
#include "machine/vars.h"

namespace tal {

TalObject* rv = nullptr;

}  // namespace tal
