#pragma once
// How a Bunch6dT_info is made from the moments of the selected particles: the per-particle
// values that Bunch6dT::get_info collects, and the record built from their moments.
#include "beam/Bunch6dT_info.hh"
#include "beam/Statistics.hh"

#include <algorithm>
#include <cmath>

namespace bunch6dT_stats {

// The per-particle values; the first six span the covariance matrix, E has its spread in
// the record too, the others only their means.
enum Value : size_t { X, Px, Y, Py, Z, Pz, E, mass, Sx, Sy, Sz, N, count };

using Moments = SelectionMoments<count, 6, E + 1>;

// Fills v from one particle: E is the overflow-free √(mass² + Px² + Py² + Pz²).  Inlined
// into the statistics pass, as the Bunch6d values are.
template <typename P>
[[gnu::always_inline]] inline void particle_values(const P &p, double *v)
{
  const double s = std::max({std::abs(p.Pz), std::abs(p.Py), std::abs(p.Px), std::abs(p.mass)});
  v[X] = p.X, v[Px] = p.Px, v[Y] = p.Y, v[Py] = p.Py, v[Z] = p.Z, v[Pz] = p.Pz;
  v[E] = s == 0.0 ? 0.0
                  : s * std::sqrt((p.mass / s) * (p.mass / s) + (p.Px / s) * (p.Px / s) +
                                  (p.Py / s) * (p.Py / s) + (p.Pz / s) * (p.Pz / s));
  v[mass] = p.mass;
  v[Sx] = p.Sx, v[Sy] = p.Sy, v[Sz] = p.Sz, v[N] = p.N;
}

// m_ref and P_ref are the reference particle's mass and momentum magnitude; t the bunch time.
Bunch6dT_info make_info(double t, const Moments &m, const TransverseExtents &extents,
                        double m_ref, double P_ref);

// The record of the particles p[0 … n−1] that select accepts, from the reference mass and
// momentum; work is the bunch's scratch array.
template <typename P, typename Select>
Bunch6dT_info compute_info(const P *p, size_t n, Select select, double t, double m_ref,
                           double P_ref, std::vector<double> &work)
{
  TransverseExtents extents;
  const Moments m = particle_statistics<count, 6, E + 1>(
      p, n, select, [](const P &q, double *v) { particle_values(q, v); }, work,
      extents);
  return make_info(t, m, extents, m_ref, P_ref);
}

} // namespace bunch6dT_stats
