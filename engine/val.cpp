// The reader of the program file's two field formats, the integer and the
// value encoding, over a byte buffer; iterative for any nesting depth.
#include "engine/val.h"

#include <cstring>

namespace tal {

std::string LoadError::describe() const {
  std::string s = "Malformed program file at byte " + std::to_string(offset);
  if (routine >= 0) {
    s += " (routine " + std::to_string(routine);
    if (instruction > 0) s += ", instruction " + std::to_string(instruction);
    s += ")";
  }
  return s + ": " + what;
}

void Reader::fail(const std::string& what, size_t at) const {
  throw LoadError{what, at, routine, instruction};
}

uint8_t Reader::readByte() {
  if (p_ == end_) fail("the file ends early", offset());
  return *p_++;
}

namespace {

// The number after an integer tag (1-3 and 5-7), 32-bit with wrap-around.
int32_t readTagged(Reader& r, uint8_t tag) {
  uint32_t v = r.readByte();
  int t = tag > 4 ? tag - 4 : tag;
  if (t >= 2) v |= static_cast<uint32_t>(r.readByte()) << 8;
  if (t == 3) {
    v |= static_cast<uint32_t>(r.readByte()) << 16;
    v |= static_cast<uint32_t>(r.readByte()) << 24;
  }
  if (tag > 4) v = 0u - v;
  return static_cast<int32_t>(v);
}

}  // namespace

double widenFloatBits(uint32_t bits) {
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0) {
    // A NaN: the hardware conversion would quiet a signalling one. Keep the
    // sign and the payload bit for bit, as a double NaN of the same kind.
    uint64_t d = static_cast<uint64_t>(bits >> 31) << 63 | 0x7FF0000000000000u |
                 static_cast<uint64_t>(bits & 0x7FFFFFu) << 29;
    double a;
    std::memcpy(&a, &d, sizeof a);
    return a;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;  // every other float is exact as a double
}

int32_t readInt(Reader& r) {
  uint8_t tag = r.readByte();
  return isIntegerTag(tag) ? readTagged(r, tag) : tag;
}

void readValue(Reader& r, TalObject* v) {
  struct Frame {
    TalObject* items;
    int32_t i, n;
  };
  WalkStack<Frame> frames;
  for (;;) {
    uint8_t tag = r.readByte();
    if (isIntegerTag(tag)) {
      v->iVal = readTagged(r, tag);
    } else if (tag == 4) {
      uint8_t b[4];
      for (uint8_t& x : b) x = r.readByte();
      uint32_t bits = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
      v->type = T_ATOM;
      v->aVal = widenFloatBits(bits);
    } else {
      size_t countAt = r.offset();
      int32_t c = readInt(r);
      if (c < 0) r.fail("negative sequence count " + std::to_string(c), countAt);
      // Every element takes at least two bytes.
      if (static_cast<size_t>(c) > r.remaining() / 2)
        r.fail("sequence count " + std::to_string(c) + " larger than the " + std::to_string(r.remaining()) +
                   " bytes left could hold",
               countAt);
      v->makeSequence(c);
      if (c > 0) frames.push({v->children, 0, c});
    }
    // Next place to fill: the first unfilled element of the innermost level.
    while (!frames.empty() && frames.top().i == frames.top().n) frames.pop();
    if (frames.empty()) return;
    Frame& f = frames.top();
    v = f.items + f.i++;
  }
}

}  // namespace tal
