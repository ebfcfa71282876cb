// Built as a block kernel (see CMakeLists.txt): no contraction into fused multiply-adds,
// so that every vector-unit clone gives the same numbers, and the lane loop vectorised
// (its square root without errno).  Eight lanes: two AVX2 vectors per operation, or one
// AVX-512 vector.
#include "spacecharge/PairForces.hh"

#include "beam/ParticleBlock.hh"

#include <cmath>

void PairParticles::resize(size_t n)
{
  count = n;
  const size_t padded_size = (n + lanes - 1) / lanes * lanes;
  for (std::vector<double> *v : {&x, &y, &z, &bx, &by, &bz, &Q, &N})
    v->assign(padded_size, 0.0);
}

namespace {

constexpr size_t L = PairParticles::lanes;

// Per lane and axis a compensated sum.
struct LaneSums {
  double sum[3][L] = {}, compensation[3][L] = {};
};

// One target's sums over the sources, lane j % L taking source j.
[[gnu::always_inline]] inline void target_sums(const PairParticles &t, size_t i, const PairParticles &s,
                                               double Dmin, double D3, LaneSums &lane)
{
  const double xi = t.x[i], yi = t.y[i], zi = t.z[i], bxi = t.bx[i], byi = t.by[i], bzi = t.bz[i], Qi = t.Q[i];
  const double *X = s.x.data(), *Y = s.y.data(), *Z = s.z.data(), *BX = s.bx.data(), *BY = s.by.data(),
               *BZ = s.bz.data(), *Q = s.Q.data(), *N = s.N.data();
  for (size_t j0 = 0; j0 < s.padded(); j0 += L)
    for (size_t l = 0; l < L; ++l) {
      const size_t j = j0 + l;
      const double d[3] = {xi - X[j], yi - Y[j], zi - Z[j]};
      const double R = std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
      const double denominator = R > Dmin ? R * (R * R) : D3;
      const double beta_dot = (bxi * BX[j] + byi * BY[j]) + bzi * BZ[j];
      const double sij = (Qi * Q[j] * (1.0 - beta_dot)) / denominator;
      for (int a = 0; a < 3; ++a) {
        const double y = N[j] * (sij * d[a]) - lane.compensation[a][l];
        const double sum = lane.sum[a][l] + y;
        lane.compensation[a][l] = (sum - lane.sum[a][l]) - y;
        lane.sum[a][l] = sum;
      }
    }
}

} // namespace

HLV_BLOCK_KERNEL void pair_forces(const PairParticles &targets, size_t t0, size_t t1, const PairParticles &sources,
                                  double Dmin, double *F)
{
  const double D3 = (Dmin * Dmin) * Dmin;
  for (size_t i = t0; i < t1; ++i) {
    LaneSums lane;
    target_sums(targets, i, sources, Dmin, D3, lane);
    // The lanes merged in lane order, each with its compensation, into one compensated sum.
    for (int a = 0; a < 3; ++a) {
      double sum = 0.0, c = 0.0;
      for (size_t l = 0; l < L; ++l)
        for (const double v : {lane.sum[a][l], -lane.compensation[a][l]}) {
          const double y = v - c, next = sum + y;
          c = (next - sum) - y;
          sum = next;
        }
      F[3 * i + a] = sum;
    }
  }
}
