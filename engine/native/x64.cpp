// The x86-64 back end of masm.h, with asmjit's assembler.
//
// Registers while generated code runs: rbx the variables, r12 the machine's
// state; rax, rcx, rdx the scratch registers; r9 and r11 this file's own
// temporaries; rbp, rsi, rdi, r8, r10, r13 (but while counting: then it
// holds the count), r14, r15 and xmm2-xmm15 for the region code to give
// out; xmm0, xmm1 scratch. rsp stays 16-byte aligned in
// routine code, so a call into C++ needs no adjustment; a native call of a
// routine keeps 8 bytes of padding beside its return address for that.
#include <asmjit/x86.h>

#include <cstring>
#include <unordered_map>

#include "engine/native/masm.h"
#include "machine/machine.h"
#include "values/divisor.h"
#include "values/talobject.h"

namespace tal::native {

namespace x86 = asmjit::x86;
using asmjit::Label;

namespace {

constexpr uint8_t kRax = 0, kRcx = 1, kRdx = 2, kRbx = 3, kRsp = 4, kR12 = 12;

x86::Gp gp32(Reg r) {
  return x86::gpd(r.id);
}
x86::Gp gp64(Reg r) {
  return x86::gpq(r.id);
}
x86::Gp gp8(Reg r) {
  return x86::gpb(r.id);
}
x86::Xmm xmm(Reg r) {
  return x86::xmm(r.id);
}
x86::Mem mem(Mem m, uint32_t size) {
  return x86::Mem(x86::gpq(m.base.id), m.disp, size);
}

x86::CondCode condCode(Cond c) {
  switch (c) {
    case Cond::EQ:
      return x86::CondCode::kE;
    case Cond::NE:
      return x86::CondCode::kNE;
    case Cond::LT:
      return x86::CondCode::kL;
    case Cond::LE:
      return x86::CondCode::kLE;
    case Cond::GT:
      return x86::CondCode::kG;
    case Cond::GE:
      return x86::CondCode::kGE;
    case Cond::BELOW:
      return x86::CondCode::kB;
    case Cond::BELOW_EQ:
      return x86::CondCode::kBE;
    case Cond::ABOVE:
      return x86::CondCode::kA;
    case Cond::ABOVE_EQ:
      return x86::CondCode::kAE;
  }
  return x86::CondCode::kE;
}

uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The save area of the stubs: every general register by number, then the
// low halves of the sixteen xmm registers.
constexpr int32_t kSaveGp = 0, kSaveFp = 16 * 8, kSaveBytes = 32 * 8;

}  // namespace

struct Masm::Impl {
  x86::Assembler a;
  bool counting;
  // The doubles setImmD has loaded, by their bits: each kept once in the
  // code's cold part (between deferred pieces, each of which ends in a jump).
  std::unordered_map<uint64_t, asmjit::Label> constants;
  Impl(asmjit::CodeHolder& code, bool c) : a(&code), counting(c) {}
};

// While counting, r13 holds the instructions the budget still allows.
constexpr uint32_t kCounter = 13;

// Every branch takes a 32-bit displacement when it needs one: `far` changes nothing.
Masm::Masm(asmjit::CodeHolder& code, bool counting, bool) : impl_(std::make_unique<Impl>(code, counting)) {
  code.setErrorHandler(&errors_);
}
Masm::~Masm() {
  impl_->a.code()->resetErrorHandler();
}

asmjit::Arch Masm::arch() {
  return asmjit::Arch::kX64;
}
bool Masm::shortBranches() {
  return false;
}

// ---- Registers ------------------------------------------------------------

Reg Masm::varsBase() {
  return Reg{kRbx, false};
}
Reg Masm::machineBase() {
  return Reg{kR12, false};
}
namespace {
constexpr Reg kAllocatableGp[] = {{5, false},  {6, false},  {7, false},  {8, false},
                                  {10, false}, {13, false}, {14, false}, {15, false}};
// Without r13, which counts the budget when one is set.
constexpr Reg kCountingGp[] = {{5, false},  {6, false},  {7, false}, {8, false},
                               {10, false}, {14, false}, {15, false}};
constexpr Reg kAllocatableFp[] = {{2, true},  {3, true},  {4, true},  {5, true},  {6, true},
                                  {7, true},  {8, true},  {9, true},  {10, true}, {11, true},
                                  {12, true}, {13, true}, {14, true}, {15, true}};
}  // namespace

std::span<const Reg> Masm::allocatableGp() const {
  return impl_->counting ? std::span<const Reg>(kCountingGp) : std::span<const Reg>(kAllocatableGp);
}
std::span<const Reg> Masm::allocatableFp() {
  return kAllocatableFp;
}
Reg Masm::scratchGp(int k) {
  static constexpr uint8_t regs[] = {kRax, kRcx, kRdx};
  return Reg{regs[k], false};
}
Reg Masm::scratchFp(int k) {
  return Reg{static_cast<uint8_t>(k), true};
}
Reg Masm::result() {
  return Reg{kRax, false};
}
size_t Masm::saveSlot(Reg r) {
  return static_cast<size_t>((r.fp ? kSaveFp : kSaveGp) + 8 * r.id);
}

asmjit::BaseAssembler& Masm::assembler() const {
  return impl_->a;
}

// ---- 32-bit integers -----------------------------------------------------

void Masm::loadI(Reg d, Mem m) {
  impl_->a.mov(gp32(d), mem(m, 4));
}
void Masm::storeI(Mem m, Reg s) {
  impl_->a.mov(mem(m, 4), gp32(s));
}
void Masm::storeImmI(Mem m, int32_t v) {
  impl_->a.mov(mem(m, 4), v);
}
void Masm::moveI(Reg d, Reg s) {
  if (!(d == s)) impl_->a.mov(gp32(d), gp32(s));
}
void Masm::setImmI(Reg d, int32_t v) {
  if (v == 0)
    impl_->a.xor_(gp32(d), gp32(d));
  else
    impl_->a.mov(gp32(d), v);
}
void Masm::opI(IntOp op, Reg d, Reg s) {
  x86::Assembler& a = impl_->a;
  if (op == IntOp::ADD)
    a.add(gp32(d), gp32(s));
  else if (op == IntOp::SUB)
    a.sub(gp32(d), gp32(s));
  else
    a.imul(gp32(d), gp32(s));
}
void Masm::opImmI(IntOp op, Reg d, int32_t v) {
  x86::Assembler& a = impl_->a;
  if (op == IntOp::ADD)
    a.add(gp32(d), v);
  else if (op == IntOp::SUB)
    a.sub(gp32(d), v);
  else
    a.imul(gp32(d), gp32(d), v);
}
void Masm::addI(Reg d, Reg s, int32_t v) {
  impl_->a.lea(gp32(d), x86::ptr(gp64(s), v));
}
void Masm::opMemI(IntOp op, Reg d, Mem m) {
  x86::Assembler& a = impl_->a;
  if (op == IntOp::ADD)
    a.add(gp32(d), mem(m, 4));
  else if (op == IntOp::SUB)
    a.sub(gp32(d), mem(m, 4));
  else
    a.imul(gp32(d), mem(m, 4));
}
void Masm::cmpI(Reg a, Reg b) {
  impl_->a.cmp(gp32(a), gp32(b));
}
void Masm::cmpImmI(Reg a, int32_t b) {
  impl_->a.cmp(gp32(a), b);
}
void Masm::cmpMemImmI(Mem a, int32_t b) {
  impl_->a.cmp(mem(a, 4), b);
}
void Masm::cmpRegMemI(Reg a, Mem b) {
  impl_->a.cmp(gp32(a), mem(b, 4));
}
void Masm::testI(Reg a) {
  impl_->a.test(gp32(a), gp32(a));
}
void Masm::testB(Reg a) {
  impl_->a.test(gp8(a), gp8(a));
}
void Masm::setIf(Cond c, Reg d) {
  impl_->a.set(condCode(c), gp8(d));
}

void Masm::divI(Reg d, Reg a, Reg b, bool quotient, Label fail) {
  x86::Assembler& as = impl_->a;
  x86::Gp divisor = gp32(b);
  if (b.id == kRax || b.id == kRdx) {
    as.mov(x86::r9d, gp32(b));
    divisor = x86::r9d;
  }
  as.test(divisor, divisor);
  as.jle(fail);
  if (a.id != kRax) as.mov(x86::eax, gp32(a));
  as.cdq();
  as.idiv(divisor);
  as.mov(gp32(d), quotient ? x86::eax : x86::edx);
}

// The arithmetic of divisor::quotient and divisor::remainder: the magnitude
// of a non-negative dividend times the reciprocal, inline; a negative one
// out of line, on its magnitude, the sign put back after.
void Masm::divConstI(Reg d, Reg a, int32_t k, bool quotient) {
  x86::Assembler& as = impl_->a;
  uint32_t mag = divisor::magnitudeOf(k);
  uint64_t recip = divisor::reciprocalOf(mag);
  Label negative = as.newLabel(), done = as.newLabel();
  as.mov(x86::r9d, gp32(a));
  as.test(x86::r9d, x86::r9d);
  as.js(negative);
  bool power = mag > 1 && (mag & (mag - 1)) == 0;
  if (mag == 1) {
    as.mov(x86::edx, x86::r9d);
    if (!quotient) as.xor_(x86::edx, x86::edx);
  } else if (power) {
    // A dividend that is not negative, by a power of two: a shift, a mask.
    as.mov(x86::edx, x86::r9d);
    if (quotient)
      as.shr(x86::edx, static_cast<uint32_t>(__builtin_ctz(mag)));
    else
      as.and_(x86::edx, static_cast<int32_t>(mag - 1));
  } else if (quotient) {
    as.mov(x86::rax, recip);
    as.mov(x86::ecx, x86::r9d);
    as.mul(x86::rcx);  // rdx = high 64 bits of recip * a
  } else {
    as.mov(x86::rax, recip);
    as.mov(x86::ecx, x86::r9d);
    as.imul(x86::rax, x86::rcx);  // low 64 bits of recip * a
    as.mov(x86::ecx, mag);
    as.mul(x86::rcx);  // rdx = high 64 bits of low * |k|
  }
  if (quotient && k < 0) as.neg(x86::edx);
  as.bind(done);
  as.mov(gp32(d), x86::edx);
  later([this, k, quotient, mag, recip, negative, done] {
    x86::Assembler& b = impl_->a;
    b.bind(negative);
    b.mov(x86::ecx, x86::r9d);
    b.neg(x86::ecx);  // |a| as an unsigned 32-bit number (a < 0)
    if (mag == 1) {
      b.mov(x86::edx, x86::ecx);
      if (!quotient) b.xor_(x86::edx, x86::edx);
    } else if (quotient) {
      b.mov(x86::rax, recip);
      b.mul(x86::rcx);
    } else {
      b.mov(x86::rax, recip);
      b.imul(x86::rax, x86::rcx);
      b.mov(x86::ecx, mag);
      b.mul(x86::rcx);
    }
    // The quotient's sign: negative when the signs differ; the remainder's:
    // the dividend's, which is negative here.
    if (!quotient || k > 0) b.neg(x86::edx);
    b.jmp(done);
  });
}

// ---- Doubles ---------------------------------------------------------------

void Masm::loadD(Reg d, Mem m) {
  impl_->a.movsd(xmm(d), mem(m, 8));
}
void Masm::storeD(Mem m, Reg s) {
  impl_->a.movsd(mem(m, 8), xmm(s));
}
void Masm::load16(Reg d, Mem m) {
  impl_->a.movups(xmm(d), mem(m, 16));
}
void Masm::store16(Mem m, Reg s) {
  impl_->a.movups(mem(m, 16), xmm(s));
}
void Masm::moveD(Reg d, Reg s) {
  if (!(d == s)) impl_->a.movapd(xmm(d), xmm(s));
}
void Masm::setImmD(Reg d, double v) {
  uint64_t bits = bitsOf(v);
  if (bits == 0) {
    impl_->a.xorpd(xmm(d), xmm(d));
    return;
  }
  // One load from a constant of the code, where a 64-bit immediate would
  // take two instructions.
  auto [it, added] = impl_->constants.try_emplace(bits);
  if (added) {
    asmjit::Label l = impl_->a.newLabel();
    it->second = l;
    later([this, l, bits] {
      impl_->a.align(asmjit::AlignMode::kData, 8);
      impl_->a.bind(l);
      impl_->a.embedUInt64(bits);
    });
  }
  impl_->a.movsd(xmm(d), x86::qword_ptr(it->second));
}
void Masm::convertID(Reg d, Reg s) {
  impl_->a.xorpd(xmm(d), xmm(d));  // no dependence on the register's old value
  impl_->a.cvtsi2sd(xmm(d), gp32(s));
}
void Masm::opD(AtomOp op, Reg d, Reg s) {
  x86::Assembler& a = impl_->a;
  switch (op) {
    case AtomOp::ADD:
      a.addsd(xmm(d), xmm(s));
      break;
    case AtomOp::SUB:
      a.subsd(xmm(d), xmm(s));
      break;
    case AtomOp::MUL:
      a.mulsd(xmm(d), xmm(s));
      break;
    case AtomOp::DIV:
      a.divsd(xmm(d), xmm(s));
      break;
  }
}
void Masm::sqrtD(Reg d, Reg s) {
  impl_->a.sqrtsd(xmm(d), xmm(s));
}

// ucomisd a, b sets ZF, PF, CF to 1, 1, 1 when unordered, 0, 0, 1 when a < b,
// 1, 0, 0 when equal and 0, 0, 0 when a > b. A relation that excludes the
// unordered outcome and holds on less (cl, cle) compares b with a, so that
// "above" excludes it; equality needs the parity flag checked, inequality
// takes it as a hold.
void Masm::branchD(uint8_t mask, Reg a, Reg b, Label l) {
  x86::Assembler& as = impl_->a;
  uint8_t ordered = mask & (kOutcomeLess | kOutcomeEqual | kOutcomeGreater);
  bool unordered = mask & kOutcomeUnordered;
  if (ordered == kOutcomeEqual && !unordered) {
    Label skip = as.newLabel();
    as.ucomisd(xmm(a), xmm(b));
    as.jp(skip);
    as.je(l);
    as.bind(skip);
  } else if (ordered == (kOutcomeLess | kOutcomeGreater) && unordered) {
    as.ucomisd(xmm(a), xmm(b));
    as.jne(l);
    as.jp(l);
  } else if (!unordered && (ordered == kOutcomeGreater || ordered == (kOutcomeGreater | kOutcomeEqual))) {
    as.ucomisd(xmm(a), xmm(b));
    if (ordered == kOutcomeGreater)
      as.ja(l);
    else
      as.jae(l);
  } else if (!unordered && (ordered == kOutcomeLess || ordered == (kOutcomeLess | kOutcomeEqual))) {
    as.ucomisd(xmm(b), xmm(a));
    if (ordered == kOutcomeLess)
      as.ja(l);
    else
      as.jae(l);
  } else {
    // Any other mask: by the outcomes one at a time.
    Label no = as.newLabel();
    as.ucomisd(xmm(a), xmm(b));
    if (unordered)
      as.jp(l);
    else
      as.jp(no);
    if (mask & kOutcomeEqual) as.je(l);
    if (mask & kOutcomeLess) as.jb(l);
    if (mask & kOutcomeGreater) as.ja(l);
    as.bind(no);
  }
}

bool Masm::compareD(uint8_t mask, Reg a, Reg b, Cond* c) {
  uint8_t ordered = mask & (kOutcomeLess | kOutcomeEqual | kOutcomeGreater);
  if (mask & kOutcomeUnordered) return false;
  bool orEqual = ordered & kOutcomeEqual;
  if (ordered == kOutcomeGreater || ordered == (kOutcomeGreater | kOutcomeEqual)) {
    impl_->a.ucomisd(xmm(a), xmm(b));
  } else if (ordered == kOutcomeLess || ordered == (kOutcomeLess | kOutcomeEqual)) {
    impl_->a.ucomisd(xmm(b), xmm(a));
  } else {
    return false;
  }
  *c = orEqual ? Cond::ABOVE_EQ : Cond::ABOVE;
  return true;
}

void Masm::setD(uint8_t mask, Reg a, Reg b, Reg d) {
  Label yes = newLabel(), done = newLabel();
  branchD(mask, a, b, yes);
  setImmI(d, 0);
  jump(done);
  bind(yes);
  setImmI(d, 1);
  bind(done);
}

// ---- Pointers ----------------------------------------------------------------

void Masm::loadP(Reg d, Mem m) {
  impl_->a.mov(gp64(d), mem(m, 8));
}
void Masm::storeP(Mem m, Reg s) {
  impl_->a.mov(mem(m, 8), gp64(s));
}
void Masm::storeImmP(Mem m, uint64_t v) {
  impl_->a.mov(x86::r11, v);
  impl_->a.mov(mem(m, 8), x86::r11);
}
void Masm::leaP(Reg d, Mem m) {
  impl_->a.lea(gp64(d), mem(m, 0));
}
void Masm::moveP(Reg d, Reg s) {
  if (!(d == s)) impl_->a.mov(gp64(d), gp64(s));
}
void Masm::setImmP(Reg d, uint64_t v) {
  impl_->a.mov(gp64(d), v);
}
void Masm::addImmP(Reg d, int32_t v) {
  impl_->a.add(gp64(d), v);
}
void Masm::subP(Reg d, Reg s) {
  impl_->a.sub(gp64(d), gp64(s));
}
void Masm::cmpP(Reg a, Reg b) {
  impl_->a.cmp(gp64(a), gp64(b));
}
void Masm::cmpRegMemP(Reg a, Mem b) {
  impl_->a.cmp(gp64(a), mem(b, 8));
}
void Masm::cmpImmP(Reg a, int32_t b) {
  impl_->a.cmp(gp64(a), b);
}
void Masm::testP(Reg a) {
  impl_->a.test(gp64(a), gp64(a));
}
void Masm::elementAddress(Reg d, Reg base, Reg index) {
  static_assert(kValueBytes == 24, "an element is three words: index * 3 * 8");
  x86::Assembler& a = impl_->a;
  a.lea(x86::r11, x86::ptr(gp64(index), gp64(index), 1));
  a.lea(gp64(d), x86::ptr(gp64(base), x86::r11, 3));
}

// ---- Control -------------------------------------------------------------------

void Masm::jump(Label l) {
  impl_->a.jmp(l);
}
void Masm::jumpIf(Cond c, Label l) {
  impl_->a.j(condCode(c), l);
}
void Masm::jumpIndirect(Mem m) {
  impl_->a.jmp(mem(m, 8));
}
void Masm::callHandler(Label entry, uint64_t pc) {
  impl_->a.mov(x86::rdi, x86::r12);
  impl_->a.mov(x86::rsi, pc);
  impl_->a.call(x86::qword_ptr(entry));
}
void Masm::nativeCall(Label l) {
  impl_->a.sub(x86::rsp, 8);
  impl_->a.call(l);
  impl_->a.add(x86::rsp, 8);
}
void Masm::nativeCallIndirect(Mem m) {
  impl_->a.sub(x86::rsp, 8);
  impl_->a.call(mem(m, 8));
  impl_->a.add(x86::rsp, 8);
}
void Masm::nativeReturn() {
  impl_->a.ret();
}

// ---- Stubs -----------------------------------------------------------------------

namespace {
const x86::Gp kSaved[] = {x86::rbx, x86::rbp, x86::r12, x86::r13, x86::r14, x86::r15};
}

void Masm::entry(Label start, Label exit) {
  x86::Assembler& a = impl_->a;
  a.bind(start);
  for (const x86::Gp& r : kSaved) a.push(r);
  a.sub(x86::rsp, 8);  // six pushes and the return address: 8 more keep 16-byte alignment
  a.mov(x86::r12, x86::rdi);
  a.mov(x86::rbx, x86::qword_ptr(x86::r12, kMachineVars));
  a.mov(x86::qword_ptr(x86::r12, kMachineNativeStack), x86::rsp);
  if (impl_->counting) a.mov(x86::gpq(kCounter), x86::qword_ptr(x86::r12, kMachineStepsLeft));
  a.jmp(x86::rsi);
  a.bind(exit);
  if (impl_->counting) a.mov(x86::qword_ptr(x86::r12, kMachineStepsLeft), x86::gpq(kCounter));
  a.mov(x86::rsp, x86::qword_ptr(x86::r12, kMachineNativeStack));
  a.add(x86::rsp, 8);
  for (int k = 5; k >= 0; --k) a.pop(kSaved[k]);
  a.ret();
}

namespace {

void saveAll(x86::Assembler& a) {
  for (uint32_t r = 0; r < 16; ++r)
    if (r != kRsp) a.mov(x86::qword_ptr(x86::rsp, kSaveGp + 8 * static_cast<int32_t>(r)), x86::gpq(r));
  for (uint32_t x = 0; x < 16; ++x)
    a.movsd(x86::qword_ptr(x86::rsp, kSaveFp + 8 * static_cast<int32_t>(x)), x86::xmm(x));
}

}  // namespace

void Masm::exitStub(Label at, Label restore, Label table, Label start, Label exit) {
  x86::Assembler& a = impl_->a;
  a.bind(at);
  a.sub(x86::rsp, kSaveBytes);
  saveAll(a);
  a.mov(x86::edi, x86::eax);
  a.mov(x86::rsi, x86::rsp);
  a.mov(x86::rdx, x86::r12);
  a.mov(x86::rcx, x86::qword_ptr(table));
  a.lea(x86::r8, x86::ptr(start));
  a.call(x86::qword_ptr(restore));
  a.add(x86::rsp, kSaveBytes);
  a.test(x86::rax, x86::rax);
  a.jz(exit);
  Label call = a.newLabel();
  a.test(x86::rdx, x86::rdx);
  a.jnz(call);
  a.jmp(x86::rax);
  a.bind(call);
  // A native call of resume, its padding slot holding the continuation.
  a.push(x86::rdx);
  a.call(x86::rax);
  a.pop(x86::rcx);
  a.jmp(x86::rcx);
}

void Masm::jumpStub(Label stub, int32_t number) {
  impl_->a.mov(x86::eax, number);
  impl_->a.jmp(stub);
}

void Masm::countDown(Label none) {
  impl_->a.sub(x86::gpq(kCounter), 1);
  impl_->a.jb(none);
}
void Masm::zeroCounter() {
  impl_->a.xor_(x86::gpd(kCounter), x86::gpd(kCounter));
}
void Masm::checkInterrupt(Label l) {
  static_assert(sizeof(Machine::interrupted) == 1, "one byte, compared as one");
  impl_->a.cmp(x86::byte_ptr(x86::r12, kMachineInterrupted), 0);
  impl_->a.jne(l);
}

void Masm::dataAddress(Label, const void*) {}  // the code reads the data

}  // namespace tal::native
