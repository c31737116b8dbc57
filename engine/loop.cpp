// The execution loop of `run`: the one instantiation of execute() without
// hooks. CMakeLists.txt compiles this file with the flags the threaded loop
// needs, so they stay with the loop wherever the code around it moves.
#include "engine/loop.h"

namespace tal {

void runCode(Machine& m) {
  NoHooks hooks;
  execute(m, hooks);
}

}  // namespace tal
