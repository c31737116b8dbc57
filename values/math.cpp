// Math functions (element-wise, in place) and the random-number generator.
#include <cmath>

#include "values/elementwise.h"
#include "values/extended.h"

namespace tal {

namespace {

// Sine and cosine are those of the floating-point unit on the extended-
// precision argument; the C library's long double functions stand in where
// there is no x87 unit.
double fpuSin(double a) {
#if defined(__x86_64__) || defined(__i386__)
  long double x = a;
  __asm__("fsin" : "+t"(x));
  return static_cast<double>(x);
#else
  return static_cast<double>(sinl(a));
#endif
}

double fpuCos(double a) {
#if defined(__x86_64__) || defined(__i386__)
  long double x = a;
  __asm__("fcos" : "+t"(x));
  return static_cast<double>(x);
#else
  return static_cast<double>(cosl(a));
#endif
}

// An integer leaf becomes an atom; an atom leaf stays one.
template <double (*F)(double)>
struct AtomFunction {
  static void apply(TalObject* d) {
    double r = F(asDouble(d));
    d->type = T_ATOM;
    d->aVal = r;
  }
};

double cSqrt(double a) {
  return std::sqrt(a);
}
double cTan(double a) {
  return std::tan(a);
}
double cAsin(double a) {
  return std::asin(a);
}
double cAcos(double a) {
  return std::acos(a);
}
double cAtan(double a) {
  return std::atan(a);
}
double cLog10(double a) {
  return std::log10(a);
}

struct FloorRule {
  static void apply(TalObject* d) {
    if (d->type == T_ATOM) {
      int32_t v = atomToInt(std::floor(d->aVal));
      d->type = T_INTEGER;
      d->iVal = v;
    }
  }
};

}  // namespace

void TalObject::Floor() {
  unaryOp<FloorRule>(this);
}
void TalObject::Sqrt() {
  unaryOp<AtomFunction<cSqrt>>(this);
}
void TalObject::Sin() {
  unaryOp<AtomFunction<fpuSin>>(this);
}
void TalObject::Cos() {
  unaryOp<AtomFunction<fpuCos>>(this);
}
void TalObject::Tan() {
  unaryOp<AtomFunction<cTan>>(this);
}
void TalObject::arcsin() {
  unaryOp<AtomFunction<cAsin>>(this);
}
void TalObject::arccos() {
  unaryOp<AtomFunction<cAcos>>(this);
}
void TalObject::arctan() {
  unaryOp<AtomFunction<cAtan>>(this);
}
void TalObject::Log() {
  unaryOp<AtomFunction<cLog10>>(this);
}

// ---- Random numbers ---------------------------------------------------------

// One step of the Park-Miller minimal standard generator,
// IX = 16807 * IX mod (2^31 - 1), done exactly in 64-bit integers.
double myrandom(double& IX) {
  int64_t s = static_cast<int64_t>(IX);
  s = (s * 16807) % 2147483647;
  IX = static_cast<double>(s);
  return IX * 4.656612875245797e-10;
}

namespace {

// A random integer from 1 to n (n a whole number held as a double). The
// product is formed with a 64-bit significand, as the machine always has,
// on every host alike. When floor(y) + 1 is NaN or outside the 32-bit range
// the result is -2147483648, like every other conversion.
int32_t randomUpTo(double& IX, double n) {
  myrandom(IX);
  double y = extendedProduct(IX, 4.656612875245797e-10, n);
  return atomToInt(std::floor(y) + 1.0);
}

double rangeOf(const TalObject* v) {
  return v->type == T_INTEGER ? static_cast<double>(v->iVal) : std::floor(v->aVal);
}

}  // namespace

void TalObject::rand(double& IX, const TalObject* v) {
  if (!v->isSequence()) {
    int32_t r = randomUpTo(IX, rangeOf(v));
    setInteger(r);
    return;
  }
  // A range that is this value itself is read before it is overwritten.
  if (v == this) {
    TalObject range;
    range.movDisjoint(v);
    rand(IX, &range);
    return;
  }
  followShape(this, v,
              [&IX](TalObject* d, const TalObject* s) { d->setInteger(randomUpTo(IX, rangeOf(s))); });
}

}  // namespace tal
