#pragma once
// Writing the two field formats of the program file (the reading side is
// engine/val.h).
#include <cstdint>
#include <vector>

namespace tal::text {

// A literal in prefix order: a sequence node is followed by its `value`
// elements, each a whole literal. Flat, so that any depth is handled without
// recursion.
struct LitNode {
  enum Type : uint8_t { INT, ATOM, SEQ } type;
  uint32_t value;  // INT: the 32-bit pattern; ATOM: float32 bits; SEQ: count
};

// Integer encoding (counts, variable numbers): 0, 4 and 8..255 as the bare
// byte, 1-3 and 5-7 as `01 b`, up to 65535 as `02 lo hi`, else `03` + 4 bytes.
void putCount(std::vector<uint8_t>& out, uint32_t v);
// An integer in the value encoding: 0..255 `01 b`, ..65535 `02 lo hi`,
// -1..-255 `05 b`, ..-65535 `06 lo hi`, else `03` + the 32-bit pattern.
void putInteger(std::vector<uint8_t>& out, int32_t v);
// A literal in the value encoding; sequences use tag 08, atoms 04 + float32.
void encodeLiteral(const std::vector<LitNode>& lit, std::vector<uint8_t>& out);

}  // namespace tal::text
