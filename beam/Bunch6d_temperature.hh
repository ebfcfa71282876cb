#pragma once
// Per-species temperature of a bunch: the spread of the kinetic energy per direction,
// P_d^2 / (2 mass), accumulated per species (mass, charge) with weights N.
#include "beam/ParticleStorage.hh"
#include "core/StaticVector.hh"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct ParticleKey {
  double mass;
  double Q;
};

struct ParticleKeyHasher {
  size_t operator()(const ParticleKey &k) const
  {
    // 1024 mass + Q truncated toward zero; values an integer cannot hold (NaN, huge)
    // share bucket 0 instead of overflowing the conversion.
    const double v = std::trunc(1024.0 * k.mass + k.Q);
    if (!(v > -9.2e18 && v < 9.2e18))
      return 0;
    return static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
  }
};

struct ParticleKeyEquals {
  bool operator()(const ParticleKey &a, const ParticleKey &b) const
  {
    return a.mass == b.mass && a.Q == b.Q;
  }
};

// Three weighted series sharing one weight, updated in West's incremental form.
struct Weighted_incremental_variance {
  double W = 0.0;
  StaticVector<3> mean;
  StaticVector<3> M2;
  uint64_t n = 0;

  void add(double w, const StaticVector<3> &v)
  {
    const double W1 = W + w;
    for (size_t d = 0; d < 3; ++d) {
      const double delta = v[d] - mean[d];
      const double r = w * delta / W1;
      mean[d] += r;
      M2[d] += W * r * delta;
    }
    W = W1;
    ++n;
  }
};

// Sum over the species of n M2 / ((n - 1) W), in eV; only alive particles contribute and
// only those with N > 0 add a sample.
template <typename P>
StaticVector<3> bunch_temperature(const ParticleVector<P> &particles)
{
  std::unordered_map<ParticleKey, Weighted_incremental_variance, ParticleKeyHasher, ParticleKeyEquals>
    species;
  for (const P &p : particles) {
    if (!p.is_valid())
      continue;
    Weighted_incremental_variance &acc = species[ParticleKey{p.mass, p.Q}];
    if (p.N > 0) {
      const StaticVector<3> P3 = p.get_Px_Py_Pz();
      const double m2 = 2.0 * p.mass;
      acc.add(p.N, StaticVector<3>(P3[0] * P3[0] / m2, P3[1] * P3[1] / m2, P3[2] * P3[2] / m2));
    }
  }
  StaticVector<3> T;
  for (const auto &entry : species) {
    const Weighted_incremental_variance &acc = entry.second;
    if (acc.n < 2)
      continue;
    const double n = static_cast<double>(acc.n);
    for (size_t d = 0; d < 3; ++d)
      T[d] += n * acc.M2[d] / ((n - 1.0) * acc.W);
  }
  return T * 1e6;
}
