// The magnetized cooling-force table builds.  Built as a block kernel (see CMakeLists.txt): no
// contraction into fused multiply-adds, no errno, so that the lanes vectorise and every
// vector-unit clone gives the same bits.  The lanes are the columns of a block (a row's
// v_par values): each lane sums its own entry over the whole sample, in sample order,
// exactly as a scalar loop would, so an entry's bits depend on nothing but its node.  The
// tests are combined with & and |, not && and ||, and the selects made of bit masks (pick):
// a branch in the loop over the lanes keeps it from being vectorised.
// Across the sample the lanes share everything but v_par: the sample is read once per
// electron for the whole block.
#include "beam/ParticleBlock.hh"
#include "plasma/CoolingForce.hh"

#include <bit>
#include <cmath>
#include <cstdint>

namespace cooling_force_kernels {

namespace {

constexpr size_t L = block_columns;

// a where m, else b, by a mask of bits: a select that the compiler cannot turn into a
// conditional store (which keeps the loop over the lanes from being vectorised).
inline double pick(bool m, double a, double b)
{
  const uint64_t mask = -uint64_t(m);
  return std::bit_cast<double>((std::bit_cast<uint64_t>(a) & mask) | (std::bit_cast<uint64_t>(b) & ~mask));
}

// Per-lane compensated (Kahan) sums of two components and a count of accepted samples.
struct LaneSums {
  double s0[L] = {}, c0[L] = {}, s1[L] = {}, c1[L] = {}, count[L] = {};

  // Adds (x0, x1) to lane l when `accept`; a rejected sample leaves the lane as it was.
  void add(size_t l, double x0, double x1, bool accept)
  {
    const double y0 = x0 - c0[l], t0 = s0[l] + y0;
    const double y1 = x1 - c1[l], t1 = s1[l] + y1;
    const double n0 = (t0 - s0[l]) - y0, n1 = (t1 - s1[l]) - y1;
    s0[l] = pick(accept, t0, s0[l]);
    c0[l] = pick(accept, n0, c0[l]);
    s1[l] = pick(accept, t1, s1[l]);
    c1[l] = pick(accept, n1, c1[l]);
    count[l] += pick(accept, 1.0, 0.0);
  }

  // The means; an entry that kept no sample takes the analytic form at its node.
  template <typename Analytic>
  void finish(double v_perp, const double *v_par, StaticVector<2> *out, Analytic analytic) const
  {
    for (size_t l = 0; l < L; ++l)
      out[l] = count[l] > 0.0 ? StaticVector<2>(s0[l] / count[l], s1[l] / count[l]) : analytic(v_perp, v_par[l]);
  }
};

} // namespace

HLV_BLOCK_KERNEL void magnetized_block(const Sample &e, double v_perp, const double *v_par, StaticVector<2> *intermediate,
                                       StaticVector<2> *large)
{
  LaneSums sums_i, sums_l;
  const double c = e.c_max, p2 = v_perp * v_perp;
  const bool zero_below = 0.0 < c;   // the transverse electron velocity is ignored: fy = 0
  for (size_t k = 0; k < e.n; ++k) {
    const double vz = e.vz[k];
    for (size_t l = 0; l < L; ++l) {
      const double w = v_par[l] - vz;
      const double s = p2 + w * w;
      // One division per sample: the divider is what bounds the loop.
      const double inv1 = 1.0 / std::sqrt(s), inv2 = inv1 * inv1, inv3 = inv2 * inv1, inv5 = inv3 * inv2;
      const bool at_rest = s == 0.0;
      const double fx = v_perp * inv3, fz = w * inv3;
      const double gx = v_perp * (p2 - w * w) * 0.5 * inv5, gz = p2 * w * inv5;
      const bool accept_i = at_rest | ((std::fabs(fx) < c) & zero_below & (std::fabs(fz) < c));
      const bool accept_l = at_rest | ((std::fabs(gx) < c) & (std::fabs(gz) < c));
      sums_i.add(l, pick(at_rest, 0.0, fx), pick(at_rest, 0.0, fz), accept_i);
      sums_l.add(l, pick(at_rest, 0.0, gx), pick(at_rest, 0.0, gz), accept_l);
    }
  }
  sums_i.finish(v_perp, v_par, intermediate, CoolingForce::coulomb_form);
  sums_l.finish(v_perp, v_par, large, CoolingForce::magnetized_large_form);
}

} // namespace cooling_force_kernels
