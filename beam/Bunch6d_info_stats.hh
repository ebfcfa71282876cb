#pragma once
// How a Bunch6d_info is made from the moments of the selected particles: the per-particle
// values that Bunch6d::get_info collects, and the record built from their moments.
#include "beam/Bunch6d_info.hh"
#include "beam/Particle.hh"
#include "beam/Statistics.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

class Bunch6d;

namespace bunch6d_stats {

// The per-particle values; the first six span the covariance matrix (E stands for pt,
// which is E scaled by 1000/P_ref), those up to Pc have their spreads in the record, the
// others only their means.
enum Value : size_t { x, xp, y, yp, t, E, Px, Py, Pc, Pz, mass, Sx, Sy, Sz, N, count };

using Moments = SelectionMoments<count, 6, Pc + 1>;
using Block = statistics_detail::BlockMoments<count, 6, Pc + 1>;

// Fills v from one particle: E = hypot(mass, Pc) and h = hypot(1000, xp, yp) in the kernels'
// overflow-free forms (a plain root at a beam's magnitudes: the library call took a sixth
// of a row), and the momentum components from the slopes.  Inlined into the statistics pass, which would otherwise store the values and
// read them back for every particle.
template <typename P>
[[gnu::always_inline]] inline void particle_values(const P &p, double *v)
{
  const double k = p.Pc / slope_norm(p.xp, p.yp);
  v[x] = p.x, v[xp] = p.xp, v[y] = p.y, v[yp] = p.yp, v[t] = p.t;
  v[E] = hypot2(p.mass, p.Pc);
  v[Px] = p.xp * k, v[Py] = p.yp * k, v[Pz] = k * 1000.0;
  v[Pc] = p.Pc, v[mass] = p.mass;
  v[Sx] = p.Sx, v[Sy] = p.Sy, v[Sz] = p.Sz, v[N] = p.N;
}

// The particle whose mass and momentum a record of the bunch refers to: the first with id 0
// if alive, whatever the selection, else the alive centroid (with a warning); a particle
// of zero mass and momentum for an empty bunch.
Particle reference_particle(const Bunch6d &bunch);

// The moments of the selected particles of p[0 … n−1], n at most a statistics block (those
// with selected[i] when given, else the alive ones): block_moments over particle_values,
// to the bit, eight particles at a time in SIMD lanes (Bunch6d_info_blocks.cpp).  Each
// selected particle's x and y go to keep when given.
// following: the particles the caller reads next (a pass's next chunk on this thread), whose
// lines the kernel asks for as it goes; empty: none.
Block particle_block_moments(const Particle *p, size_t n, const uint8_t *selected, ExtentCollector::BlockKeep *keep,
                             std::span<const Particle> following = {});

// The thresholds at which a block keeps its extents' values when it takes them from its
// own size (ExtentCollector::BlockKeep::per_rms): per_rms[e] times the block's rms of r,
// |x| and |y| about 0, squared for r.  None (every value kept) for a block of fewer than a
// quarter of a statistics block, whose spread need not speak for the bunch, or for a
// threshold that is not a finite number.
void own_thresholds(const Block &b, const double *per_rms, double *threshold);

// m_ref and P_ref are the reference particle's mass and momentum; S the bunch position.
Bunch6d_info make_info(double S, const Moments &m, const TransverseExtents &extents, double m_ref,
                       double P_ref);

// The record of the particles p[0 … n−1] that select accepts, from the reference mass and
// momentum; work is the bunch's scratch array.
template <typename P, typename Select>
Bunch6d_info compute_info(const P *p, size_t n, Select select, double S, double m_ref,
                           double P_ref, std::vector<double> &work)
{
  TransverseExtents extents;
  const Moments m = particle_statistics<count, 6, Pc + 1>(
      p, n, select, [](const P &q, double *v) { particle_values(q, v); }, work,
      extents);
  return make_info(S, m, extents, m_ref, P_ref);
}

} // namespace bunch6d_stats
