// Writing the program file's integer and value encodings, for the
// assembler, the tests and the fuzz seeds.
#include "tools/text/encoding.h"

namespace tal::text {

namespace {

// Lowest byte first, whatever the host's byte order.
void put4(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

}  // namespace

void putCount(std::vector<uint8_t>& out, uint32_t v) {
  // Counts 1 to 3 can't stand bare, since those bytes announce the longer forms below: 3 becomes
  // 01 03, 300 becomes 02 2C 01.
  if (v == 0 || v == 4 || (v >= 8 && v <= 255)) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 255) {
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 65535) {
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  } else {
    out.push_back(3);
    put4(out, v);
  }
}

void putInteger(std::vector<uint8_t>& out, int32_t v) {
  // Negating as unsigned keeps INT32_MIN defined, where a signed negation would overflow.
  uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  // Added to the length tag, this carries the sign, so -300 becomes 06 2C 01.
  uint8_t base = v < 0 ? 4 : 0;
  if (v != INT32_MIN && m <= 255) {
    out.push_back(base + 1);
    out.push_back(static_cast<uint8_t>(m));
  } else if (v != INT32_MIN && m <= 65535) {
    out.push_back(base + 2);
    out.push_back(static_cast<uint8_t>(m));
    out.push_back(static_cast<uint8_t>(m >> 8));
  } else {
    out.push_back(3);
    // The full pattern holds its own sign, so base is not added.
    put4(out, static_cast<uint32_t>(v));
  }
}

void encodeLiteral(const std::vector<LitNode>& lit, std::vector<uint8_t>& out) {
  for (const LitNode& n : lit) {
    switch (n.type) {
      case LitNode::INT:
        putInteger(out, static_cast<int32_t>(n.value));
        break;
      case LitNode::ATOM:
        out.push_back(4);
        put4(out, n.value);
        break;
      case LitNode::SEQ:
        // Only the header is written here; the elements are the nodes that follow, so the count
        // must match them.
        out.push_back(8);
        putCount(out, n.value);
        break;
    }
  }
}

}  // namespace tal::text
