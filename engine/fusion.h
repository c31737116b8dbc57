#pragma once
// The table of fused instructions (fusions.def) and the matcher that picks,
// for an instruction, the longest run starting there that the table holds.
#include <cstdint>

#include "engine/ops.h"
#include "machine/image.h"

namespace tal {

enum FusionId : int {
#define TAL_FUSION(Name, A, B, C) F_##Name,
#include "engine/fusions.def"
#undef TAL_FUSION
  F_COUNT
};

struct Fusion {
  const char* name;
  InstructionId parts[3];  // I_NONE after the last
  int length;
};

inline constexpr Fusion kFusions[F_COUNT] = {
#define TAL_FUSION(Name, A, B, C) {#Name, {I_##A, I_##B, I_##C}, I_##C == I_NONE ? 2 : 3},
#include "engine/fusions.def"
#undef TAL_FUSION
};

// The fusion to run at code[i] of a routine of `count` instructions, or -1.
// Runs never reach past the routine's last instruction.
inline int matchFusion(const Instruction* code, int32_t i, int32_t count) {
  int best = -1, bestLength = 0;
  for (int f = 0; f < F_COUNT; ++f) {
    const Fusion& fu = kFusions[f];
    if (fu.length <= bestLength || i + fu.length > count) continue;
    bool match = true;
    for (int k = 0; k < fu.length && match; ++k)
      match = opcodes[code[i + k].opcode].instruction == fu.parts[k];
    if (match) {
      best = f;
      bestLength = fu.length;
    }
  }
  return best;
}

}  // namespace tal
