// Sine and cosine are those of the x87 unit on the extended-precision
// argument, on every host that can reproduce them (x86 itself, and the hosts
// whose long double has 113 bits: AArch64, s390x). Its argument reduction
// uses a 66-bit pi, so near a multiple of pi/2 the result differs from the
// correctly rounded one in the fifth digit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "values/talobject.h"

using namespace tal;

namespace {

#if defined(__x86_64__) || defined(__i386__) || LDBL_MANT_DIG == 113
constexpr bool kX87Sine = true;
#else
constexpr bool kX87Sine = false;
#endif

uint64_t bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

}  // namespace

TEST(Math, SineAndCosineOfTheFloatingPointUnit) {
  if (!kX87Sine) GTEST_SKIP() << "no x87 unit, and no 113-bit long double to reproduce it";
  const double pi = std::acos(-1.0);
  TalObject x;
  x.setAtom(pi);
  x.Sin();
  EXPECT_EQ(x.aVal, 1.2246063538223773e-16);  // correctly rounded: 1.2246467991473532e-16
  x.setAtom(pi / 2);
  x.Cos();
  EXPECT_EQ(x.aVal, 6.1230317691118863e-17);  // correctly rounded: 6.123233995736766e-17
}

// The x87's results, bit for bit, taken on x86: multiples of pi, whole
// numbers, arguments up to 2^63 (from where the x87 leaves the argument as
// it is), zeros, the least subnormal, and arguments drawn at random.
TEST(Math, SineAndCosineAsTheX87GivesThem) {
  if (!kX87Sine) GTEST_SKIP() << "no x87 unit, and no 113-bit long double to reproduce it";
  struct Case {
    double x, sin, cos;
  } cases[] = {
      {0x1.921fb54442d18p+1, 0x1.1a6p-53, -0x1p+0},
      {0x1.921fb54442d18p+0, 0x1p+0, 0x1.1a6p-54},
      {0x1.921fb54442d18p+2, -0x1.1a6p-52, 0x1p+0},
      {0x1.2d97c7f3321d2p+2, -0x1p+0, -0x1.a79p-53},
      {0x1.f6a7a2955385ep+4, -0x1.60f8p-50, 0x1p+0},
      {0x1.7f7ec53a8d491p+21, -0x1.eacb358p-33, 0x1p+0},
      {0x1p-1, 0x1.eaee8744b05fp-2, 0x1.c1528065b7d5p-1},
      {0x1p+0, 0x1.aed548f090ceep-1, 0x1.14a280fb5068cp-1},
      {0x1p+1, 0x1.d18f6ead1b446p-1, -0x1.aa22657537205p-2},
      {0x1.8p+1, 0x1.210386db6d55bp-3, -0x1.fae04be85e5d2p-1},
      {0x1.4p+3, -0x1.1689ef5f34f52p-1, -0x1.ad9ac890c6b1fp-1},
      {0x1.9p+6, -0x1.03425b78c4db8p-1, 0x1.b981dbf665fdfp-1},
      {0x1.63p+8, -0x1.f9bd0307d1e6ap-16, -0x1.fffffffc18e4cp-1},
      {0x1.f4p+9, 0x1.a75cc150a206bp-1, 0x1.1ff026793f1bbp-1},
      {0x1.e240c9fbe76c9p+16, -0x1.ff50e60ab53f9p-1, 0x1.a74d27c41b241p-5},
      {0x1.2a05f2p+33, -0x1.f334c78938de5p-2, 0x1.bf098901d6fedp-1},
      {0x1.c6bf52634p+49, 0x1.b76f71e81bc08p-1, -0x1.06c1797415982p-1},
      {0x1p+52, 0x1.bf990a92cfd1cp-1, -0x1.f131618fc0eeep-2},
      {0x1.bc16d674ec8p+59, -0x1.fc526473b316cp-1, 0x1.ea1662c6379fbp-4},
      {0x1p+62, -0x1.6a0d53baab39ep-1, -0x1.6a06790cee2a7p-1},
      {-0x1.fffffffffffffp+62, -0x1.f984e05a54f44p-1, -0x1.44d36e751af28p-3},
      {0x1p+63, 0x1p+63, 0x1p+63},
      {-0x1.dp+2, -0x1.a56adb62a27b9p-1, 0x1.22c6f50dc3fbep-1},
      {0x1.56e1fc2f8f359p-997, 0x1.56e1fc2f8f359p-997, 0x1p+0},
      {-0x0p+0, -0x0p+0, 0x1p+0},
      {0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x1p+0},
      {0x1.2466c55ab164cp-1, 0x1.14c39dd57a165p-1, 0x1.aec00437d2e08p-1},
      {-0x1.7a3a0b2abeb88p-4, -0x1.79b08002ac4bp-4, 0x1.fdd19628e37c4p-1},
      {0x1.820cf2c10af28p-3, 0x1.7fc4b5d1db542p-3, 0x1.f6ee36eb4ac1p-1},
      {-0x1.5e26f0798996cp+6, 0x1.a7ada995be1e7p-2, 0x1.d21ecdcc6d913p-1},
      {0x1.331619f50e46p+3, -0x1.5ddb126ff6c4bp-3, -0x1.f8795adab2bd3p-1},
      {-0x1.62e4108bb5db5p+6, -0x1.6008060e9db44p-1, 0x1.73c6d782e16c5p-1},
      {0x1.4d36250c8230ep+19, 0x1.903d38b87fc2fp-2, 0x1.d7455269ccc5dp-1},
      {-0x1.c2991626b5b55p+19, -0x1.49c1c51b9e834p-1, 0x1.87ab308655ef3p-1},
      {0x1.f51b6b441b274p+18, -0x1.fec6a56cedf31p-1, 0x1.1b0f3bef49e63p-4},
      {0x1.00230bb021774p+39, -0x1.012ac04a9537fp-3, 0x1.fbf28970ab56ep-1},
      {0x1.4591eb1003934p+38, -0x1.1fc2d3ac1e2bep-3, -0x1.faebb32d65d2fp-1},
      {-0x1.8574d963bb168p+36, 0x1.890178f13139ep-1, -0x1.48298ae545debp-1},
      {-0x1.91ca49675804p+55, 0x1.ecc3060dab834p-1, -0x1.1610336497207p-2},
      {-0x1.c3ae12c8fa148p+57, -0x1.f37be23ffbfc6p-1, -0x1.c2103673c7786p-3},
      {0x1.6eb3bab96778cp+59, 0x1.2c0482c77500bp-3, 0x1.fa79f50e675c7p-1},
  };
  for (const Case& c : cases) {
    TalObject v;
    v.setAtom(c.x);
    v.Sin();
    EXPECT_EQ(bits(v.aVal), bits(c.sin)) << std::hexfloat << "sin " << c.x << ": " << v.aVal;
    v.setAtom(c.x);
    v.Cos();
    EXPECT_EQ(bits(v.aVal), bits(c.cos)) << std::hexfloat << "cos " << c.x << ": " << v.aVal;
  }
  TalObject v;
  v.setAtom(HUGE_VAL);
  v.Sin();
  EXPECT_TRUE(std::isnan(v.aVal) && std::signbit(v.aVal)) << "the x87's default NaN";
}
