// The reader of the program file's two field formats, the integer and the
// value encoding, over a byte buffer; iterative for any nesting depth.
#include "engine/val.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/input.h"
#include "runtime/stop.h"

namespace tal {

namespace {
constexpr const char* kTextHint = "this looks like assembler text: assemble it first";
}  // namespace

std::string LoadError::describe() const {
  std::string s = "Malformed program file at byte " + std::to_string(offset);
  if (routine >= 0) {
    s += " (routine " + std::to_string(routine);
    if (instruction > 0) s += ", instruction " + std::to_string(instruction);
    s += ")";
  }
  s += ": " + what;
  return looksLikeText ? s + " (" + kTextHint + ")" : s;
}

std::string LoadError::summary() const {
  if (!looksLikeText) return describe();
  LoadError plain = *this;
  plain.looksLikeText = false;
  return std::string(kTextHint) + " (" + plain.describe() + ")";
}

void Reader::fail(const std::string& what, size_t at) const {
  throw LoadError{what, at, routine, instruction};
}

namespace {
constexpr size_t kChunk = size_t{1} << 16;
}

Reader::Reader(int fd, size_t size)
    : p_(nullptr), end_(nullptr), window_(nullptr), size_(size), fd_(fd), head_(firstBytes_) {
  // Outside the machine's memory count: a fixed 64 KiB, given back at once.
  buffer_ = static_cast<uint8_t*>(std::malloc(kChunk));
  if (!buffer_) throw ReadError{ENOMEM};
  p_ = end_ = window_ = buffer_;
}

Reader::~Reader() {
  std::free(buffer_);
}

// One read of what is there, up to a chunk: a pipe gives what its writer
// has written so far, so the parse never waits for bytes it does not need.
void Reader::refill() {
  if (!fill()) fail("the file ends early", offset());
}

bool Reader::fill() {
  size_t at = offset();
  size_t want = kChunk;
  if (sizeKnown()) want = size_ - at < want ? size_ - at : want;
  if (fd_ < 0 || want == 0) {
    headWhole_ = headWhole_ || headSize_ == at;
    return false;
  }
  keepUpToHere();  // before the chunk is replaced
  ssize_t got;
  for (;;) {
    got = ::read(fd_, buffer_, want);
    if (got >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    throw ReadError{errno};
  }
  if (got == 0) {
    headWhole_ = headSize_ == at;
    return false;
  }
  if (headSize_ == at && at < kHeadBytes) {  // keep the first bytes
    size_t k = kHeadBytes - at < static_cast<size_t>(got) ? kHeadBytes - at : static_cast<size_t>(got);
    std::memcpy(firstBytes_ + at, buffer_, k);
    headSize_ += k;
    headWhole_ = sizeKnown() && headSize_ == size_;
  }
  base_ = at;
  window_ = p_ = kept_ = buffer_;
  end_ = buffer_ + got;
  return true;
}

void Reader::keepUpToHere() {
  if (keep_ && p_ > kept_ && !keep_->append(kept_, static_cast<size_t>(p_ - kept_))) outOfMemory();
  kept_ = p_;
}

size_t Reader::readRest(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (p_ == end_ && !fill()) break;
    size_t k = static_cast<size_t>(end_ - p_);
    if (k > n - got) k = n - got;
    std::memcpy(out + got, p_, k);
    p_ += k;
    got += k;
  }
  return got;
}

void Reader::owe(size_t bytes, const char* what, int32_t count, const char* verb, size_t at) {
  if (sizeKnown()) {
    size_t left = remaining();
    if (owed_ > left || bytes > left - owed_) {
      std::string s = std::string(what) + " " + std::to_string(count) + " larger than the " +
                      std::to_string(left) + " bytes left" + verb;
      if (owed_ > 0) s += ", " + std::to_string(owed_) + " of them owed to the fields around it";
      fail(s, at);
    }
  }
  owed_ += bytes;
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

// The places of a sequence are allocated as its count says when the file's
// size is known (the count was checked against the bytes left); otherwise
// they grow, doubling, as elements arrive, so that memory follows the bytes
// actually read.
void readValue(Reader& r, Heap& h, TalObject* v) {
  struct Frame {
    TalObject* seq;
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
      uint32_t bits = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
      v->type = T_ATOM;
      v->aVal = widenFloatBits(bits);
    } else {
      size_t countAt = r.offset();
      int32_t c = readInt(r);
      if (c < 0) r.fail("negative sequence count " + std::to_string(c), countAt);
      // Every element takes two bytes at least.
      r.owe(2 * static_cast<size_t>(c), "sequence count", c, " could hold", countAt);
      v->makeSequence(h, r.sizeKnown() || c == 0 ? c : 1);
      if (c > 0) frames.push({v, 0, c});
    }
    // Next place to fill: the first unfilled element of the innermost level.
    while (!frames.empty() && frames.top().i == frames.top().n) frames.pop();
    if (frames.empty()) return;
    Frame& f = frames.top();
    TalObject* seq = f.seq;
    if (f.i == seq->actualSize) {
      seq->growStorage(h, f.n - f.i < f.i ? f.n : 2 * f.i);
      seq->size = seq->actualSize;
    }
    r.settle(2);
    v = seq->children + f.i++;
  }
}

}  // namespace tal
