// nbody: the Jovian planets and the Sun as point masses (positions in AU,
// velocities in AU per year, masses in solar masses times 4 pi^2), moved by
// `steps` steps of 0.01 years with the symplectic Euler method; prints the
// total energy before and after (-0.169075164 and -0.169087605 for 1000
// steps), with six decimals.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Sets up five bodies, cancels their total momentum, then moves them step by step and prints the
// energy at both ends. One System is changed in place throughout: offsetMomentum has to run before
// the first energy is taken, since it sets the Sun's velocity, and each advance goes on from the
// state the last one left. The energy is worked out from that state alone, so the two printed
// figures show the drift of the integration.
constexpr double kPi = 3.141592653589793;
constexpr double kSolarMass = 4 * kPi * kPi;
constexpr double kDaysPerYear = 365.24;

struct Body {
  double x, y, z, vx, vy, vz, mass;
};

// Takes velocities per day and masses as fractions of the Sun's. The factor 4 pi^2 in the mass
// does the work of the gravitational constant, which therefore appears in no formula below.
Body planet(double x, double y, double z, double vx, double vy, double vz, double mass) {
  return {x, y, z, vx * kDaysPerYear, vy * kDaysPerYear, vz * kDaysPerYear, mass * kSolarMass};
}

using System = std::array<Body, 5>;

void offsetMomentum(System& bodies) {
  double px = 0.0, py = 0.0, pz = 0.0;
  for (const Body& b : bodies) {
    px += b.vx * b.mass;
    py += b.vy * b.mass;
    pz += b.vz * b.mass;
  }
  // The Sun has to be bodies[0] and at rest on entry: its velocity is overwritten here, not
  // adjusted.
  bodies[0].vx = -px / kSolarMass;
  bodies[0].vy = -py / kSolarMass;
  bodies[0].vz = -pz / kSolarMass;
}

void advance(System& bodies, double dt) {
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    Body& bi = bodies[i];
    for (std::size_t j = i + 1; j < bodies.size(); ++j) {
      Body& bj = bodies[j];
      double dx = bi.x - bj.x, dy = bi.y - bj.y, dz = bi.z - bj.z;
      double d2 = dx * dx + dy * dy + dz * dz;
      // Multiplied by dx, dy and dz, the inverse cube of the distance becomes an inverse-square
      // pull.
      double mag = dt / (d2 * std::sqrt(d2));
      double bm = bj.mass * mag;
      bi.vx -= dx * bm;
      bi.vy -= dy * bm;
      bi.vz -= dz * bm;
      bm = bi.mass * mag;
      bj.vx += dx * bm;
      bj.vy += dy * bm;
      bj.vz += dz * bm;
    }
  }
  // Positions move only after every pair is done; moving them earlier would give later pairs a mix
  // of old and new places.
  for (Body& b : bodies) {
    b.x += dt * b.vx;
    b.y += dt * b.vy;
    b.z += dt * b.vz;
  }
}

double energy(const System& bodies) {
  double e = 0.0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const Body& bi = bodies[i];
    e += 0.5 * bi.mass * (bi.vx * bi.vx + bi.vy * bi.vy + bi.vz * bi.vz);
    for (std::size_t j = i + 1; j < bodies.size(); ++j) {
      const Body& bj = bodies[j];
      double dx = bi.x - bj.x, dy = bi.y - bj.y, dz = bi.z - bj.z;
      e -= bi.mass * bj.mass / std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  int steps = argc > 1 ? std::atoi(argv[1]) : 500000;
  System bodies = {{
      {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, kSolarMass},                                          // Sun
      planet(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,  // Jupiter
             1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05,
             9.54791938424326609e-04),
      planet(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,  // Saturn
             -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05,
             2.85885980666130812e-04),
      planet(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,  // Uranus
             2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05,
             4.36624404335156298e-05),
      planet(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,  // Neptune
             2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05,
             5.15138902046611451e-05),
  }};
  offsetMomentum(bodies);
  std::printf("%f\n", energy(bodies));
  for (int k = 0; k < steps; ++k) advance(bodies, 0.01);
  std::printf("%f\n", energy(bodies));
}
