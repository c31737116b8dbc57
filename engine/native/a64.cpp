// The AArch64 back end of masm.h, with asmjit's assembler.
//
// Registers while generated code runs: x19 the variables, x20 the machine's
// state, x21 the count (while counting); x0, x1, x2 the scratch registers
// (x0 and x1 also the arguments of a call into C++, x0 its result); x15,
// x16 and x17 this file's own temporaries (x16 for values, x17 for
// addresses that do not fit an instruction, x15 a third); x3-x14 and
// x22-x28 for the region code to give out; d0, d1 scratch, d2-d7 and
// d16-d31 given out. x18 (the platform's) is never touched, x29 and x30
// only saved and restored by the entry. The region code holds nothing in
// registers across a call into C++, so the caller-saved registers serve as
// well as the callee-saved ones; d8-d15 (callee-saved) are not used, so the
// entry need not keep them.
//
// The native stack: sp stays 16-byte aligned in routine code. A native call
// of a routine pushes 16 bytes, its return address and a spare word (which
// the exit stub uses for a continuation), and the callee returns by a jump
// to that address: routine code has no prologue, and the link register is
// free for the calls into C++.
//
// Ranges: a conditional branch, cbz/cbnz and adr reach +-1 MiB, b +-128 MiB.
// A conditional branch to a label bound further away than that takes the
// long form (the inverse condition over a b); in the `far` mode every
// conditional branch to a label not bound yet does too. Code compiled first
// without it is compiled again with it when a branch did not reach
// (Masm::shortBranches); code beyond b's reach makes asmjit fail, and the
// interpreter runs the program. Addresses of C++ functions and data are
// immediates of the code (movz/movk), never loads from a pool.
#include <asmjit/arm/a64assembler.h>

#include <bit>
#include <cstdlib>
#include <unordered_map>

#include "engine/native/masm.h"
#include "machine/machine.h"
#include "values/divisor.h"
#include "values/talobject.h"

namespace tal::native {

namespace a64 = asmjit::a64;
using asmjit::Label;
using asmjit::arm::CondCode;

namespace {

constexpr uint8_t kX0 = 0, kX1 = 1, kX2 = 2, kVars = 19, kState = 20, kCounter = 21;
constexpr a64::GpX kT1 = a64::x16;  // values
constexpr a64::GpX kT2 = a64::x17;  // addresses
constexpr a64::GpX kT3 = a64::x15;

a64::GpW w(Reg r) {
  return a64::w(r.id);
}
a64::GpX x(Reg r) {
  return a64::x(r.id);
}
a64::VecD d(Reg r) {
  return a64::d(r.id);
}

CondCode condCode(Cond c) {
  switch (c) {
    case Cond::EQ:
      return CondCode::kEQ;
    case Cond::NE:
      return CondCode::kNE;
    case Cond::LT:
      return CondCode::kLT;
    case Cond::LE:
      return CondCode::kLE;
    case Cond::GT:
      return CondCode::kGT;
    case Cond::GE:
      return CondCode::kGE;
    case Cond::BELOW:
      return CondCode::kLO;
    case Cond::BELOW_EQ:
      return CondCode::kLS;
    case Cond::ABOVE:
      return CondCode::kHI;
    case Cond::ABOVE_EQ:
      return CondCode::kHS;
  }
  return CondCode::kEQ;
}

// asmjit numbers the conditions in pairs, each the other's inverse.
CondCode inverse(CondCode c) {
  return static_cast<CondCode>(static_cast<uint8_t>(c) ^ 1u);
}

// The save area of the stubs: x0-x30 by number (slot 31 unused), then
// d0-d31 (their low 64 bits).
constexpr int32_t kSaveGp = 0, kSaveFp = 32 * 8, kSaveBytes = 64 * 8;

// What the entry keeps of its C++ caller: x29, x30 and x19-x28.
constexpr int32_t kEntryBytes = 96;

// The reach of a conditional branch, with room for the code between the
// check and the branch itself.
constexpr int64_t kShortReach = (int64_t{1} << 20) - 4096;

}  // namespace

struct Masm::Impl {
  a64::Assembler a;
  std::unordered_map<uint32_t, uint64_t> addresses;  // by label id: the address the label's data holds
  bool counting;
  bool far;
  bool* failed = nullptr;  // Masm's: set when the code refers to data no dataAddress named
  Impl(asmjit::CodeHolder& code, bool c, bool f) : a(&code), counting(c), far(f) {}

  // v into r, by the fewest movz/movn/movk (r a W register: the low 32 bits).
  void setImm(const a64::Gp& r, uint64_t v) {
    bool wide = r.isGpX();
    int pieces = wide ? 4 : 2;
    if (!wide) v &= 0xFFFFFFFFu;
    // With movn when more of the halfwords are all ones than zeros.
    int zeros = 0, ones = 0;
    for (int k = 0; k < pieces; ++k) {
      uint64_t h = (v >> (16 * k)) & 0xFFFF;
      zeros += h == 0;
      ones += h == 0xFFFF;
    }
    bool inverted = ones > zeros;
    uint64_t fill = inverted ? 0xFFFF : 0;
    bool first = true;
    for (int k = 0; k < pieces; ++k) {
      uint64_t h = (v >> (16 * k)) & 0xFFFF;
      if (h == fill && !(first && k == pieces - 1)) continue;
      auto shift = static_cast<uint32_t>(16 * k);
      if (first) {
        if (inverted)
          a.movn(r, (~h) & 0xFFFF, shift);
        else
          a.movz(r, h, shift);
        first = false;
      } else {
        a.movk(r, h, shift);
      }
    }
  }

  // A memory operand for an access of `size` bytes at m: its displacement
  // in the instruction when it fits, else the address in x17.
  a64::Mem mem(Mem m, int32_t size) {
    int32_t v = m.disp;
    bool fits = (v >= -256 && v <= 255) || (v >= 0 && v % size == 0 && v / size <= 4095);
    if (fits) return a64::ptr(a64::x(m.base.id), v);
    setImm(kT2, static_cast<uint64_t>(static_cast<int64_t>(v)));
    a.add(kT2, a64::x(m.base.id), kT2);
    return a64::ptr(kT2);
  }

  // v into the 8 bytes (wide) or 4 at m: zero from the zero register.
  void storeImm(Mem m, uint64_t v, bool wide) {
    a64::Gp s = wide ? a64::Gp(a64::xzr) : a64::Gp(a64::wzr);
    if (v != 0) {
      s = wide ? a64::Gp(kT1) : a64::Gp(kT1.w());
      setImm(s, v);
    }
    a.str(s, mem(m, wide ? 8 : 4));
  }

  // d = s + v (no flags), through x16 when v does not fit an instruction.
  void addImm(const a64::Gp& dst, const a64::Gp& src, int64_t v) {
    bool wide = dst.isGpX();
    uint64_t mag = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    bool encodable = mag < 4096 || (mag % 4096 == 0 && mag < (uint64_t{1} << 24));
    if (v == 0) {
      if (dst.id() != src.id()) a.mov(dst, src);
    } else if (encodable && v > 0) {
      a.add(dst, src, mag);
    } else if (encodable) {
      a.sub(dst, src, mag);
    } else {
      a64::Gp t = wide ? a64::Gp(kT1) : a64::Gp(kT1.w());
      setImm(t, static_cast<uint64_t>(v));
      a.add(dst, src, t);
    }
  }

  // The flags of r - v, through `t` when v does not fit an instruction.
  void cmpImm(const a64::Gp& r, int64_t v, const a64::GpX& t) {
    uint64_t mag = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    bool encodable = mag < 4096 || (mag % 4096 == 0 && mag < (uint64_t{1} << 24));
    if (encodable && v >= 0) {
      a.cmp(r, mag);
    } else if (encodable) {
      a.cmn(r, mag);
    } else {
      a64::Gp tt = r.isGpX() ? a64::Gp(t) : a64::Gp(t.w());
      setImm(tt, static_cast<uint64_t>(v));
      a.cmp(r, tt);
    }
  }

  bool reaches(Label l) {
    asmjit::CodeHolder* code = a.code();
    if (!code->isLabelBound(l)) return !far;
    auto from = static_cast<int64_t>(a.offset()), to = static_cast<int64_t>(code->labelOffset(l));
    return std::llabs(from - to) < kShortReach;
  }

  void branch(CondCode c, Label l) {
    if (reaches(l)) {
      a.b(c, l);
      return;
    }
    Label skip = a.newLabel();
    a.b(inverse(c), skip);
    a.b(l);
    a.bind(skip);
  }

  // To l when r (a W register) is not zero, or when it is.
  void branchZero(const a64::GpW& r, bool zero, Label l) {
    if (reaches(l)) {
      if (zero)
        a.cbz(r, l);
      else
        a.cbnz(r, l);
      return;
    }
    Label skip = a.newLabel();
    if (zero)
      a.cbnz(r, skip);
    else
      a.cbz(r, skip);
    a.b(l);
    a.bind(skip);
  }

  uint64_t addressOf(Label l) {
    auto it = addresses.find(l.id());
    if (it == addresses.end()) {
      *failed = true;
      return 0;
    }
    return it->second;
  }

  // A native call: the return address and a spare word pushed, to `target`.
  void call(Label target) {
    Label after = a.newLabel();
    a.adr(kT1, after);
    a.str(kT1, a64::ptr_pre(a64::sp, -16));
    a.b(target);
    a.bind(after);
    a.add(a64::sp, a64::sp, 16);
  }
};

Masm::Masm(asmjit::CodeHolder& code, bool counting, bool far)
    : impl_(std::make_unique<Impl>(code, counting, far)) {
  code.setErrorHandler(&errors_);
  impl_->failed = &errors_.failed;
}
Masm::~Masm() {
  impl_->a.code()->resetErrorHandler();
}

asmjit::Arch Masm::arch() {
  return asmjit::Arch::kAArch64;
}
bool Masm::shortBranches() {
  return true;
}

// ---- Registers ------------------------------------------------------------

Reg Masm::varsBase() {
  return Reg{kVars, false};
}
Reg Masm::machineBase() {
  return Reg{kState, false};
}
namespace {
constexpr Reg kAllocatableGp[] = {{3, false},  {4, false},  {5, false},  {6, false},  {7, false},
                                  {8, false},  {9, false},  {10, false}, {11, false}, {12, false},
                                  {13, false}, {14, false}, {22, false}, {23, false}, {24, false},
                                  {25, false}, {26, false}, {27, false}, {28, false}};
constexpr Reg kAllocatableFp[] = {{2, true},  {3, true},  {4, true},  {5, true},  {6, true},  {7, true},
                                  {16, true}, {17, true}, {18, true}, {19, true}, {20, true}, {21, true},
                                  {22, true}, {23, true}, {24, true}, {25, true}, {26, true}, {27, true},
                                  {28, true}, {29, true}, {30, true}, {31, true}};
}  // namespace

// The count has a register of its own (x21), so the same registers serve
// with a budget and without.
std::span<const Reg> Masm::allocatableGp() const {
  return kAllocatableGp;
}
std::span<const Reg> Masm::allocatableFp() {
  return kAllocatableFp;
}
Reg Masm::scratchGp(int k) {
  static constexpr uint8_t regs[] = {kX0, kX1, kX2};
  return Reg{regs[k], false};
}
Reg Masm::scratchFp(int k) {
  return Reg{static_cast<uint8_t>(k), true};
}
Reg Masm::result() {
  return Reg{kX0, false};
}
size_t Masm::saveSlot(Reg r) {
  return static_cast<size_t>((r.fp ? kSaveFp : kSaveGp) + 8 * r.id);
}

asmjit::BaseAssembler& Masm::assembler() const {
  return impl_->a;
}

// ---- 32-bit integers -----------------------------------------------------

void Masm::loadI(Reg d, Mem m) {
  impl_->a.ldr(w(d), impl_->mem(m, 4));
}
void Masm::storeI(Mem m, Reg s) {
  impl_->a.str(w(s), impl_->mem(m, 4));
}
void Masm::storeImmI(Mem m, int32_t v) {
  impl_->storeImm(m, static_cast<uint32_t>(v), false);
}
void Masm::moveI(Reg d, Reg s) {
  if (!(d == s)) impl_->a.mov(w(d), w(s));
}
void Masm::setImmI(Reg d, int32_t v) {
  impl_->setImm(w(d), static_cast<uint32_t>(v));
}
void Masm::opI(IntOp op, Reg d, Reg s) {
  a64::Assembler& a = impl_->a;
  if (op == IntOp::ADD)
    a.add(w(d), w(d), w(s));
  else if (op == IntOp::SUB)
    a.sub(w(d), w(d), w(s));
  else
    a.mul(w(d), w(d), w(s));
}
void Masm::opImmI(IntOp op, Reg d, int32_t v) {
  if (op == IntOp::ADD) {
    impl_->addImm(w(d), w(d), v);
  } else if (op == IntOp::SUB) {
    impl_->addImm(w(d), w(d), -static_cast<int64_t>(v));
  } else {
    impl_->setImm(kT1.w(), static_cast<uint32_t>(v));
    impl_->a.mul(w(d), w(d), kT1.w());
  }
}
void Masm::addI(Reg d, Reg s, int32_t v) {
  impl_->addImm(w(d), w(s), v);
}
void Masm::opMemI(IntOp op, Reg d, Mem m) {
  impl_->a.ldr(kT1.w(), impl_->mem(m, 4));
  a64::Assembler& a = impl_->a;
  if (op == IntOp::ADD)
    a.add(w(d), w(d), kT1.w());
  else if (op == IntOp::SUB)
    a.sub(w(d), w(d), kT1.w());
  else
    a.mul(w(d), w(d), kT1.w());
}
void Masm::cmpI(Reg a, Reg b) {
  impl_->a.cmp(w(a), w(b));
}
void Masm::cmpImmI(Reg a, int32_t b) {
  impl_->cmpImm(w(a), b, kT1);
}
void Masm::cmpMemImmI(Mem a, int32_t b) {
  impl_->a.ldr(kT1.w(), impl_->mem(a, 4));
  impl_->cmpImm(kT1.w(), b, kT2);
}
void Masm::cmpRegMemI(Reg a, Mem b) {
  impl_->a.ldr(kT1.w(), impl_->mem(b, 4));
  impl_->a.cmp(w(a), kT1.w());
}
void Masm::testI(Reg a) {
  impl_->a.cmp(w(a), 0);
}
void Masm::testB(Reg a) {
  impl_->a.tst(w(a), 0xFF);
}
void Masm::setIf(Cond c, Reg d) {
  impl_->a.cset(w(d), asmjit::imm(static_cast<uint32_t>(condCode(c))));
}

// sdiv does not trap: a divisor that is 0 or negative never gets here.
void Masm::divI(Reg d, Reg a, Reg b, bool quotient, Label fail) {
  a64::Assembler& as = impl_->a;
  as.cmp(w(b), 0);
  impl_->branch(CondCode::kLE, fail);
  as.sdiv(kT1.w(), w(a), w(b));
  if (quotient)
    as.mov(w(d), kT1.w());
  else
    as.msub(w(d), kT1.w(), w(b), w(a));
}

// The arithmetic of divisor::quotient and divisor::remainder on the
// magnitude of the dividend, the sign put back after: the quotient is
// negative when the signs differ, the remainder has the dividend's. The
// flags of the dividend's comparison with 0 live from the first
// instruction to the last; nothing between changes them.
void Masm::divConstI(Reg d, Reg a, int32_t k, bool quotient) {
  a64::Assembler& as = impl_->a;
  uint32_t mag = divisor::magnitudeOf(k);
  uint64_t recip = divisor::reciprocalOf(mag);
  a64::GpW m = kT2.w();
  as.cmp(w(a), 0);
  as.cneg(m, w(a), asmjit::imm(static_cast<uint32_t>(CondCode::kLT)));  // |a|, unsigned
  bool power = (mag & (mag - 1)) == 0;
  if (power) {
    // 1 included: the quotient |a|, the remainder 0.
    if (quotient && mag > 1)
      as.lsr(m, m, static_cast<uint32_t>(__builtin_ctz(mag)));
    else if (!quotient && mag == 1)
      as.mov(m, a64::wzr);
    else if (!quotient)
      as.and_(m, m, mag - 1);
  } else if (quotient) {
    impl_->setImm(kT1, recip);
    as.umulh(kT2, kT1, kT2);  // the high 64 bits of recip * |a|
  } else {
    impl_->setImm(kT1, recip);
    as.mul(kT1, kT1, kT2);  // the low 64 bits of recip * |a|
    impl_->setImm(kT3, mag);
    as.umulh(kT2, kT1, kT3);  // the high 64 bits of low * |k|
  }
  CondCode negate = !quotient || k > 0 ? CondCode::kLT : CondCode::kGE;
  as.cneg(w(d), m, asmjit::imm(static_cast<uint32_t>(negate)));
}

// ---- Doubles ---------------------------------------------------------------

void Masm::loadD(Reg r, Mem m) {
  impl_->a.ldr(d(r), impl_->mem(m, 8));
}
void Masm::storeD(Mem m, Reg s) {
  impl_->a.str(d(s), impl_->mem(m, 8));
}
void Masm::load16(Reg r, Mem m) {
  impl_->a.ldr(a64::v(r.id), impl_->mem(m, 16));  // q, all 128 bits
}
void Masm::store16(Mem m, Reg s) {
  impl_->a.str(a64::v(s.id), impl_->mem(m, 16));
}
void Masm::moveD(Reg r, Reg s) {
  if (!(r == s)) impl_->a.fmov(d(r), d(s));
}
void Masm::setImmD(Reg r, double v) {
  auto bits = std::bit_cast<uint64_t>(v);
  if (bits == 0) {
    impl_->a.fmov(d(r), a64::xzr);
    return;
  }
  impl_->setImm(kT1, bits);
  impl_->a.fmov(d(r), kT1);
}
void Masm::convertID(Reg r, Reg s) {
  impl_->a.scvtf(d(r), w(s));
}
void Masm::opD(AtomOp op, Reg r, Reg s) {
  a64::Assembler& a = impl_->a;
  switch (op) {
    case AtomOp::ADD:
      a.fadd(d(r), d(r), d(s));
      break;
    case AtomOp::SUB:
      a.fsub(d(r), d(r), d(s));
      break;
    case AtomOp::MUL:
      a.fmul(d(r), d(r), d(s));
      break;
    case AtomOp::DIV:
      a.fdiv(d(r), d(r), d(s));
      break;
  }
}
void Masm::sqrtD(Reg r, Reg s) {
  impl_->a.fsqrt(d(r), d(s));
}

// fcmp a, b sets N Z C V to 1 0 0 0 when a < b, 0 1 1 0 when equal, 0 0 1 0
// when a > b and 0 0 1 1 when unordered. Every set of outcomes is one
// condition on those flags, or two (less or greater; equal or unordered),
// or none or all of them.
namespace {

struct Conditions {
  CondCode first, second;  // kNA: none
};

Conditions conditionsOf(uint8_t mask) {
  constexpr auto L = kOutcomeLess, E = kOutcomeEqual, G = kOutcomeGreater, U = kOutcomeUnordered;
  constexpr CondCode NA = CondCode::kNA;
  switch (mask & 0xF) {
    case 0:
      return {NA, NA};
    case U:
      return {CondCode::kVS, NA};
    case E:
      return {CondCode::kEQ, NA};
    case L:
      return {CondCode::kLO, NA};
    case G:
      return {CondCode::kGT, NA};
    case L | E:
      return {CondCode::kLS, NA};
    case G | E:
      return {CondCode::kGE, NA};
    case L | G:
      return {CondCode::kMI, CondCode::kGT};
    case E | U:
      return {CondCode::kEQ, CondCode::kVS};
    case L | U:
      return {CondCode::kLT, NA};
    case G | U:
      return {CondCode::kHI, NA};
    case L | E | U:
      return {CondCode::kLE, NA};
    case G | E | U:
      return {CondCode::kHS, NA};
    case L | G | U:
      return {CondCode::kNE, NA};
    case L | E | G:
      return {CondCode::kVC, NA};
    default:
      return {CondCode::kAL, NA};
  }
}

}  // namespace

void Masm::branchD(uint8_t mask, Reg a, Reg b, Label l) {
  Conditions c = conditionsOf(mask);
  if (c.first == CondCode::kNA) return;
  if (c.first == CondCode::kAL) {
    impl_->a.b(l);
    return;
  }
  impl_->a.fcmp(d(a), d(b));
  impl_->branch(c.first, l);
  if (c.second != CondCode::kNA) impl_->branch(c.second, l);
}

bool Masm::compareD(uint8_t mask, Reg a, Reg b, Cond* c) {
  // The conditions that Cond names, each with its inverse among them.
  static constexpr struct {
    CondCode code;
    Cond cond;
  } named[] = {{CondCode::kEQ, Cond::EQ},      {CondCode::kNE, Cond::NE},       {CondCode::kLT, Cond::LT},
               {CondCode::kLE, Cond::LE},      {CondCode::kGT, Cond::GT},       {CondCode::kGE, Cond::GE},
               {CondCode::kLO, Cond::BELOW},   {CondCode::kLS, Cond::BELOW_EQ}, {CondCode::kHI, Cond::ABOVE},
               {CondCode::kHS, Cond::ABOVE_EQ}};
  Conditions cs = conditionsOf(mask);
  if (cs.second != CondCode::kNA) return false;
  for (const auto& n : named) {
    if (n.code == cs.first) {
      impl_->a.fcmp(d(a), d(b));
      *c = n.cond;
      return true;
    }
  }
  return false;
}

void Masm::setD(uint8_t mask, Reg a, Reg b, Reg r) {
  a64::Assembler& as = impl_->a;
  Conditions c = conditionsOf(mask);
  if (c.first == CondCode::kNA || c.first == CondCode::kAL) {
    setImmI(r, c.first == CondCode::kAL ? 1 : 0);
    return;
  }
  as.fcmp(d(a), d(b));
  as.cset(w(r), asmjit::imm(static_cast<uint32_t>(c.first)));
  if (c.second != CondCode::kNA) {
    as.cset(kT1.w(), asmjit::imm(static_cast<uint32_t>(c.second)));
    as.orr(w(r), w(r), kT1.w());
  }
}

// ---- Pointers ----------------------------------------------------------------

void Masm::loadP(Reg d, Mem m) {
  impl_->a.ldr(x(d), impl_->mem(m, 8));
}
void Masm::storeP(Mem m, Reg s) {
  impl_->a.str(x(s), impl_->mem(m, 8));
}
void Masm::storeImmP(Mem m, uint64_t v) {
  impl_->storeImm(m, v, true);
}
void Masm::leaP(Reg d, Mem m) {
  impl_->addImm(x(d), x(m.base), m.disp);
}
void Masm::moveP(Reg d, Reg s) {
  if (!(d == s)) impl_->a.mov(x(d), x(s));
}
void Masm::setImmP(Reg d, uint64_t v) {
  impl_->setImm(x(d), v);
}
void Masm::addImmP(Reg d, int32_t v) {
  impl_->addImm(x(d), x(d), v);
}
void Masm::subP(Reg d, Reg s) {
  impl_->a.sub(x(d), x(d), x(s));
}
void Masm::cmpP(Reg a, Reg b) {
  impl_->a.cmp(x(a), x(b));
}
void Masm::cmpRegMemP(Reg a, Mem b) {
  impl_->a.ldr(kT1, impl_->mem(b, 8));
  impl_->a.cmp(x(a), kT1);
}
void Masm::cmpImmP(Reg a, int32_t b) {
  impl_->cmpImm(x(a), b, kT1);
}
void Masm::testP(Reg a) {
  impl_->a.cmp(x(a), 0);
}
void Masm::elementAddress(Reg d, Reg base, Reg index) {
  static_assert(kValueBytes == 24, "an element is three words: index * 3 * 8");
  impl_->a.add(kT1, x(index), x(index), a64::lsl(1));
  impl_->a.add(x(d), x(base), kT1, a64::lsl(3));
}

// ---- Control -------------------------------------------------------------------

void Masm::jump(Label l) {
  impl_->a.b(l);
}
void Masm::jumpIf(Cond c, Label l) {
  impl_->branch(condCode(c), l);
}
void Masm::jumpIndirect(Mem m) {
  impl_->a.ldr(kT1, impl_->mem(m, 8));
  impl_->a.br(kT1);
}
void Masm::callHandler(Label entry, uint64_t pc) {
  impl_->a.mov(a64::x0, a64::x(kState));
  impl_->setImm(a64::x1, pc);
  impl_->setImm(kT1, impl_->addressOf(entry));
  impl_->a.blr(kT1);
}
void Masm::nativeCall(Label l) {
  impl_->call(l);
}
void Masm::nativeCallIndirect(Mem m) {
  impl_->a.ldr(kT3, impl_->mem(m, 8));
  Label after = impl_->a.newLabel();
  impl_->a.adr(kT1, after);
  impl_->a.str(kT1, a64::ptr_pre(a64::sp, -16));
  impl_->a.br(kT3);
  impl_->a.bind(after);
  impl_->a.add(a64::sp, a64::sp, 16);
}
void Masm::nativeReturn() {
  impl_->a.ldr(kT1, a64::ptr(a64::sp));
  impl_->a.br(kT1);
}

// ---- Stubs -----------------------------------------------------------------------

void Masm::entry(Label start, Label exit) {
  a64::Assembler& a = impl_->a;
  a.bind(start);
  a.stp(a64::x29, a64::x30, a64::ptr_pre(a64::sp, -kEntryBytes));
  for (uint32_t r = 19; r < 29; r += 2) a.stp(a64::x(r), a64::x(r + 1), a64::ptr(a64::sp, 16 + 8 * (r - 19)));
  a.mov(a64::x(kState), a64::x0);
  a.ldr(a64::x(kVars), a64::ptr(a64::x(kState), kMachineVars));
  a.mov(kT1, a64::sp);
  a.str(kT1, a64::ptr(a64::x(kState), kMachineNativeStack));
  if (impl_->counting) a.ldr(a64::x(kCounter), a64::ptr(a64::x(kState), kMachineStepsLeft));
  a.br(a64::x1);
  a.bind(exit);
  if (impl_->counting) a.str(a64::x(kCounter), a64::ptr(a64::x(kState), kMachineStepsLeft));
  a.ldr(kT1, a64::ptr(a64::x(kState), kMachineNativeStack));
  a.mov(a64::sp, kT1);
  for (uint32_t r = 19; r < 29; r += 2) a.ldp(a64::x(r), a64::x(r + 1), a64::ptr(a64::sp, 16 + 8 * (r - 19)));
  a.ldp(a64::x29, a64::x30, a64::ptr_post(a64::sp, kEntryBytes));
  a.ret(a64::x30);
}

// The stub sits beside the entry, at the code's start: `exit` and `start`
// are in reach of cbz and adr from it.
void Masm::exitStub(Label at, Label restore, Label table, Label start, Label exit) {
  a64::Assembler& a = impl_->a;
  a.bind(at);
  a.sub(a64::sp, a64::sp, kSaveBytes);
  for (uint32_t r = 0; r < 30; r += 2)
    a.stp(a64::x(r), a64::x(r + 1), a64::ptr(a64::sp, kSaveGp + 8 * static_cast<int32_t>(r)));
  a.str(a64::x30, a64::ptr(a64::sp, kSaveGp + 8 * 30));
  for (uint32_t r = 0; r < 32; r += 2)
    a.stp(a64::d(r), a64::d(r + 1), a64::ptr(a64::sp, kSaveFp + 8 * static_cast<int32_t>(r)));
  // w0 holds the number already.
  a.mov(a64::x1, a64::sp);
  a.mov(a64::x2, a64::x(kState));
  impl_->setImm(a64::x3, impl_->addressOf(table));
  a.adr(a64::x4, start);
  impl_->setImm(kT1, impl_->addressOf(restore));
  a.blr(kT1);
  a.add(a64::sp, a64::sp, kSaveBytes);
  a.cbz(a64::x0, exit);
  Label call = a.newLabel(), after = a.newLabel();
  a.cbnz(a64::x1, call);
  a.br(a64::x0);
  a.bind(call);
  // A native call of resume, its spare word holding the continuation.
  a.adr(kT1, after);
  a.stp(kT1, a64::x1, a64::ptr_pre(a64::sp, -16));
  a.br(a64::x0);
  a.bind(after);
  a.ldr(kT1, a64::ptr(a64::sp, 8));
  a.add(a64::sp, a64::sp, 16);
  a.br(kT1);
}

void Masm::jumpStub(Label stub, int32_t number) {
  impl_->setImm(a64::w0, static_cast<uint32_t>(number));
  impl_->a.b(stub);
}

void Masm::countDown(Label none) {
  impl_->a.subs(a64::x(kCounter), a64::x(kCounter), 1);
  impl_->branch(CondCode::kLO, none);
}
void Masm::zeroCounter() {
  impl_->a.mov(a64::x(kCounter), a64::xzr);
}
void Masm::checkInterrupt(Label l) {
  static_assert(sizeof(Machine::interrupted) == 1, "one byte, compared as one");
  impl_->a.ldrb(kT1.w(), a64::ptr(a64::x(kState), kMachineInterrupted));
  impl_->branchZero(kT1.w(), false, l);
}

void Masm::dataAddress(Label l, const void* p) {
  impl_->addresses[l.id()] = reinterpret_cast<uint64_t>(p);
}

}  // namespace tal::native
