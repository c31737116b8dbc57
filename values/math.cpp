// Math functions (element-wise, in place) and the random-number generator.
#include <cfloat>
#include <cmath>

#include "values/elementwise.h"
#include "values/extended.h"

namespace tal {

namespace {

// Sine and cosine are those of the x87 unit on the extended-precision
// argument, on every host that can reproduce them.
#if defined(__x86_64__) || defined(__i386__)
double fpuSin(double a) {
  long double x = a;
  __asm__("fsin" : "+t"(x));
  return static_cast<double>(x);
}

double fpuCos(double a) {
  long double x = a;
  __asm__("fcos" : "+t"(x));
  return static_cast<double>(x);
}
#elif LDBL_MANT_DIG == 113
// With the 128-bit long double of AArch64 and s390x, what the x87 computes:
// the argument less the nearest multiple k of pi/2, where pi is the x87's
// 66-bit one (0xC90FDAA22168C234C / 2^66), exactly (pi/2 in a 48-bit and a
// 20-bit part, whose products with any k below 2^64 and their differences
// with the argument are exact); the sine or cosine of that rest, as the
// quadrant k mod 4 picks; rounded to the x87's 64-bit significand, then to
// double. It gives the x87's double for all but about one argument in
// 100,000 (where the x87's own result is off by its last bit). From 2^63 on
// the x87 leaves the argument as it is; an infinity gives its default NaN,
// which is negative.
double x87SineOfQuadrant(double a, int quadrant) {
  if (std::isnan(a)) return a + a;
  if (std::isinf(a)) return -std::nan("");
  if (std::fabs(a) >= 0x1p63) return a;
  const long double high = 0xC90FDAA22168p-47L, low = 0xC234Cp-67L;
  long double x = a;
  long double k = rintl(x / (high + low));
  long double r = k == 0 ? x : (x - k * high) - k * low;  // -0 stays -0
  auto q = static_cast<int>(fmodl(k, 4.0L)) + quadrant;   // -3 .. 4
  q = (q % 4 + 4) % 4;
  long double v = q % 2 == 0 ? sinl(r) : cosl(r);
  if (q >= 2) v = -v;
  int e;
  long double f = frexpl(v, &e);
  v = ldexpl(rintl(ldexpl(f, 64)), e - 64);
  return static_cast<double>(v);
}

double fpuSin(double a) {
  return x87SineOfQuadrant(a, 0);
}

double fpuCos(double a) {
  return x87SineOfQuadrant(a, 1);  // cos x = sin(x + pi/2)
}
#else
// Elsewhere the C library's.
double fpuSin(double a) {
  return std::sin(a);
}

double fpuCos(double a) {
  return std::cos(a);
}
#endif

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

void TalObject::rand(Heap& h, double& IX, const TalObject* v) {
  if (!v->isSequence()) {
    int32_t r = randomUpTo(IX, rangeOf(v));
    setInteger(r);
    return;
  }
  // A range that is this value itself is read before it is overwritten.
  if (v == this) {
    TalObject range;
    range.movDisjoint(h, v);
    rand(h, IX, &range);
    return;
  }
  followShape(h, this, v,
              [&IX](TalObject* d, const TalObject* s) { d->setInteger(randomUpTo(IX, rangeOf(s))); });
}

}  // namespace tal
