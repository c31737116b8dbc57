#pragma once
// The stack of levels that every walk over a nested value keeps instead of
// recursing: the first levels live inside the walk's own frame, deeper ones
// on the heap, so a shallow walk allocates nothing and a deep one never
// reaches the C++ stack's limit.
//
// The heap part is outside the machine's own accounting (runtime/memory.h):
// releasing a value walks it too, and a release must not fail on a cap that
// an embedder set on the values themselves. Its size follows the nesting
// depth of values that are counted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "runtime/stop.h"

namespace tal {

template <class Frame, int32_t Inline = 16>
class WalkStack {
  static_assert(std::is_trivially_copyable_v<Frame>, "frames are moved bytewise");

 public:
  WalkStack() = default;
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;
  ~WalkStack() {
    if (data_ != inline_) std::free(data_);
  }

  bool empty() const { return size_ == 0; }
  void push(const Frame& f) {
    if (size_ == capacity_) grow();
    data_[size_++] = f;
  }
  Frame pop() { return data_[--size_]; }
  Frame& top() { return data_[size_ - 1]; }

 private:
  void grow() {
    int32_t c = capacity_ * 2;
    auto* d = static_cast<Frame*>(std::malloc(sizeof(Frame) * static_cast<size_t>(c)));
    if (!d) outOfMemory();
    std::memcpy(static_cast<void*>(d), data_, sizeof(Frame) * static_cast<size_t>(size_));
    if (data_ != inline_) std::free(data_);
    data_ = d;
    capacity_ = c;
  }

  Frame inline_[Inline];
  Frame* data_ = inline_;
  int32_t size_ = 0;
  int32_t capacity_ = Inline;
};

}  // namespace tal
