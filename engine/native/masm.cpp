// The part of the back-end layer (masm.h) that is the same on every
// architecture: labels, errors, the deferred code and the code's data,
// over asmjit's common assembler.
#include "engine/native/masm.h"

namespace tal::native {

using asmjit::Label;

Label Masm::newLabel() {
  return assembler().newLabel();
}
void Masm::bind(Label l) {
  assembler().bind(l);
}
size_t Masm::offset() const {
  return assembler().offset();
}
size_t Masm::labelOffset(Label l) const {
  return assembler().code()->labelOffset(l);
}
bool Masm::failed() const {
  return errors_.failed;
}

void Masm::embedAddress(Label l, const void* p) {
  asmjit::BaseAssembler& a = assembler();
  a.align(asmjit::AlignMode::kData, 8);
  a.bind(l);
  a.embedUInt64(reinterpret_cast<uint64_t>(p));
}

void Masm::later(std::function<void()> f) {
  later_.push_back(std::move(f));
}
void Masm::flushLater() {
  // A deferred piece may defer more.
  for (size_t k = 0; k < later_.size(); ++k) {
    auto f = std::move(later_[k]);
    f();
  }
  later_.clear();
}

}  // namespace tal::native
