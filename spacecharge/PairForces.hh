#pragma once
// The direct sum's pair loop: the rest-frame Coulomb force with its first-order magnetic
// correction on each target particle from every source particle, summed per target with
// compensated (Kahan) sums in SIMD lanes.  Each target's sum is made by one call in one
// fixed order, whatever the thread that makes it, so the result does not depend on the
// number of threads.
#include <cstddef>
#include <vector>

// The particles in structure-of-arrays form: positions [mm], velocities [c], charge Q [e]
// and population N, padded to a multiple of `lanes` with inert particles (no charge).
struct PairParticles {
  static constexpr size_t lanes = 8;
  std::vector<double> x, y, z, bx, by, bz, Q, N;
  size_t count = 0;   // particles, padding excluded
  void resize(size_t n);   // n particles, the padding inert
  size_t padded() const { return x.size(); }
};

// F[3 t + a], t in [t0, t1): the sum over the sources j of N_j s d_a, d = r_t - r_j,
// s = Q_t Q_j (1 - beta_t . beta_j) / max(|d|, Dmin)^3 (a coincident pair adds nothing).
void pair_forces(const PairParticles &targets, size_t t0, size_t t1, const PairParticles &sources, double Dmin,
                 double *F);
