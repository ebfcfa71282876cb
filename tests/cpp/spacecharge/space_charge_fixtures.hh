#pragma once
// Test bunches of the space-charge tests, drawn by a small deterministic generator: the
// results must not depend on the library's random engine.
#include "beam/Bunch6dT.hh"

#include <cmath>
#include <cstdint>

namespace space_charge_test {

constexpr double protonmass = 938.27208816;

struct Lcg {
  uint64_t s;
  explicit Lcg(uint64_t seed) : s(seed) {}
  double uniform() { return double((s = s * 6364136223846793005ull + 1442695040888963407ull) >> 11) * 0x1p-53; }
  double gaussian()
  {
    const double u = uniform() + 1e-300, v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
  }
};

// n protons uniformly in a sphere of radius R [mm] centred at (0, 0, zc), carrying
// `charge` e in all, moving with Pz [MeV/c]; drawn from the generator seeded with `seed`.
inline Bunch6dT uniform_sphere(size_t n, double R, double charge, uint64_t seed, double zc = 0.0, double Pz = 0.0)
{
  Lcg rng(seed);
  Bunch6dT b(n);
  for (size_t i = 0; i < n;) {
    const double x = 2 * rng.uniform() - 1, y = 2 * rng.uniform() - 1, z = 2 * rng.uniform() - 1;
    if (x * x + y * y + z * z > 1)
      continue;
    ParticleT &p = b.get_particle(i++);
    p.mass = protonmass, p.Q = 1, p.N = charge / double(n);
    p.X = R * x, p.Y = R * y, p.Z = zc + R * z, p.Pz = Pz;
  }
  return b;
}

} // namespace space_charge_test
