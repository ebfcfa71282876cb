/*
 * Integrates a sampled field along the segment from the first node to each node, in parallel over
 * the first index. Both potentials run the same loop in segment_integrals and differ only in the
 * integrand they pass as term. The number of sample points grows with the segment's length in
 * index units, so the sampling step stays at about one node spacing or less.
 */
#include "fieldmaps/SegmentIntegrals.hh"

#include "beam/Bunch6d_common.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/StaticVector.hh"
#include "fieldmaps/TrapezoidWeight.hh"

#include <cmath>
#include <cstdint>

namespace {

using bunch_detail::KahanSum;

// max(3, ceil(sqrt(i^2 + j^2 + k^2))), the sum of squares taken in integers.
size_t segment_points(size_t i, size_t j, size_t k)
{
  const uint64_t s = uint64_t(i) * i + uint64_t(j) * j + uint64_t(k) * k;
  // The rounded square root can be off for large sums, so the two loops settle r as the exact
  // integer floor.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(s)));
  while (r * r > s) --r;
  while ((r + 1) * (r + 1) <= s) ++r;
  // Node (1, 2, 2) has s = 9 and gives 3; node (2, 2, 2) has s = 12, r = 3 and gives 4.
  const uint64_t c = r * r == s ? r : r + 1;
  // At least three points also keeps n - 1 from being zero at the origin node, where s = 0.
  return c < 3 ? 3 : static_cast<size_t>(c);
}

struct LinearSampler {
  TMesh3d_LINT<double> Vx, Vy, Vz;
  StaticVector<3> operator()(double u, double v, double w) const { return {Vx(u, v, w), Vy(u, v, w), Vz(u, v, w)}; }
};

// Fills the N result meshes: node (i, j, k) gets the trapezoid sum over t in [0, 1] of
// term(V(t p), t, p), divided by n - 1.
template <size_t N, typename Term>
std::array<Mesh3d, N> segment_integrals(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double hx, double hy,
                                        double hz, Term term)
{
  const LinearSampler V{Vx, Vy, Vz};
  const size_t nx = Vx.size1(), ny = Vx.size2(), nz = Vx.size3();
  std::array<Mesh3d, N> out;
  for (Mesh3d &m : out) m = Mesh3d(nx, ny, nz);
  parallel_for(HLV::number_of_threads, size_t(0), nx, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < ny; ++j)
        for (size_t k = 0; k < nz; ++k) {
          const size_t n = segment_points(i, j, k);
          const StaticVector<3> p(double(i) * hx, double(j) * hy, double(k) * hz);
          std::array<KahanSum, N> sum;
          for (size_t l = 0; l < n; ++l) {
            // The last point has t = 1 exactly, so the samples never run past the node itself.
            const double t = double(l) / double(n - 1), weight = trapezoid_weight(l, n);
            // V is read at fractional indices, while term gets p in length units.
            const StaticVector<N> f = term(V(t * double(i), t * double(j), t * double(k)), t, p);
            for (size_t c = 0; c < N; ++c) sum[c].add(weight * f[c]);
          }
          const size_t m = (i * ny + j) * nz + k;
          for (size_t c = 0; c < N; ++c) out[c].data()[m] = sum[c].sum / double(n - 1);
        }
  });
  return out;
}

} // namespace

Mesh3d gradient_potential(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double hx, double hy, double hz)
{
  return segment_integrals<1>(Vx, Vy, Vz, hx, hy, hz, [](const StaticVector<3> &v, double, const StaticVector<3> &p) {
    return StaticVector<1>(dot(v, p));
  })[0];
}

std::array<Mesh3d, 3> curl_potential(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double hx, double hy,
                                     double hz)
{
  return segment_integrals<3>(Vx, Vy, Vz, hx, hy, hz, [](const StaticVector<3> &v, double t, const StaticVector<3> &p) {
    return cross(v, t * p);
  });
}
