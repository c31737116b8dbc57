// The execution loop of `run`: the instantiations of execute() without
// hooks and with the budget's. CMakeLists.txt compiles this file with the flags the threaded loop
// needs, so they stay with the loop wherever the code around it moves.
#include "engine/loop.h"

namespace tal {

Result interpret(Machine& m) {
  if (m.budget != kNoBudget) {
    BudgetHooks hooks;
    return execute(m, hooks);
  }
  NoHooks hooks;
  return execute(m, hooks);
}

}  // namespace tal
