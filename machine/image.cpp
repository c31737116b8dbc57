// The program image's globals, set by the loader and read by everything
// above the values.
#include "machine/image.h"

namespace tal {

TalObject* vars = nullptr;
int32_t nvars = 0;
Routine* routines = nullptr;
int32_t nroutines = 0;
int32_t rp = 0;

}  // namespace tal
