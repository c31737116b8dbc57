#include "machine/vars.h"

namespace tal {

TalObject* rv = nullptr;

}  // namespace tal
