#pragma once
// Operations on particle vectors shared by the two bunch kinds, Bunch6d (vector of
// Particle, lost marker S_lost) and Bunch6dT (vector of ParticleT, lost marker t_lost).
#include "beam/Particle.hh"
#include "beam/ParticleT.hh"
#include "beam/ParticleSelector.hh"
#include "beam/ParticleStorage.hh"
#include "core/MatrixNd.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Random.hh"
#include "core/Rotation.hh"
#include "core/Settings.hh"
#include "core/ShapeError.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bunch_detail {

inline double lost_marker(const Particle &p) { return p.S_lost; }
inline double lost_marker(const ParticleT &p) { return p.t_lost; }

inline void set_position_momentum(ParticleT &p, const StaticVector<3> &X, const StaticVector<3> &P)
{
  p.X = X[0];
  p.Y = X[1];
  p.Z = X[2];
  p.Px = P[0];
  p.Py = P[1];
  p.Pz = P[2];
}

// body(i, particle) for every alive particle, on the thread pool.  Each particle is
// handled on its own, so the chunking does not change the result.
template <typename P, typename Body>
void for_each_alive(ParticleVector<P> &particles, Body body)
{
  parallel_for(HLV::number_of_threads, size_t(0), particles.size(),
               [&particles, &body](size_t, size_t i0, size_t i1) {
                 for (size_t i = i0; i < i1; ++i)
                   if (particles[i].is_valid())
                     body(i, particles[i]);
               });
}

// body(i, particle) for every particle that the selector accepts, on the thread pool; a
// custom selector is called from several threads at once.
template <typename P, typename Body>
void for_each_selected(ParticleVector<P> &particles, const ParticleSelector &selector, Body body)
{
  const SelectorCall selected(selector);
  parallel_for(HLV::number_of_threads, size_t(0), particles.size(),
               [&particles, &selected, &body](size_t, size_t i0, size_t i1) {
                 for (size_t i = i0; i < i1; ++i)
                   if (selected(static_cast<const P &>(particles[i])))
                     body(i, particles[i]);
               });
}

// The plain sum of value(p) over the particles the selector accepts, in particle order.
template <typename P, typename Value>
double sum_selected(const ParticleVector<P> &particles, const ParticleSelector &selector, Value value)
{
  const SelectorCall selected(selector);
  double sum = 0.0;
  for (const P &p : particles)
    if (selected(p))
      sum += value(p);
  return sum;
}

template <typename P>
size_t count_selected(const ParticleVector<P> &particles, const ParticleSelector &selector)
{
  const SelectorCall selected(selector);
  size_t n = 0;
  for (const P &p : particles)
    n += selected(p) ? 1 : 0;
  return n;
}

// Compensated (Kahan) summation.  Built without value-changing optimisations, the
// compiler keeps the correction term.
struct KahanSum {
  double sum = 0.0, correction = 0.0;
  void add(double v)
  {
    const double y = v - correction;
    const double s = sum + y;
    correction = (s - sum) - y;
    sum = s;
  }
};

// The index of the first particle whose id is 0, or the size when there is none.
template <typename P>
size_t first_with_id_zero(const ParticleVector<P> &particles)
{
  size_t i = 0;
  while (i < particles.size() && particles[i].get_id() != 0)
    ++i;
  return i;
}

// Moves the particles k for which alive(k) is false behind the others and returns how
// many stay in front.  Lost particles near the front are exchanged with alive ones taken
// from the back, so the alive ones do not keep their order; swapped(i, e) is told of each
// exchange (alive reads its own record of the particles, which must follow).
template <typename P, typename Alive, typename Swapped>
size_t partition_alive(ParticleVector<P> &particles, Alive alive, Swapped swapped)
{
  const ptrdiff_t n = static_cast<ptrdiff_t>(particles.size());
  // i runs up over alive particles, e down over lost ones; signed so that e can pass 0.
  ptrdiff_t i = 0, e = n - 1;
  while (true) {
    while (i < n && alive(size_t(i)))
      ++i;
    while (e >= 0 && !alive(size_t(e)))
      --e;
    if (i >= e)
      break;
    std::swap(particles[i], particles[e]);
    swapped(size_t(i), size_t(e));
    ++i;
    --e;
  }
  return size_t(i);
}

// Moves the particles that are not alive into `lost` (partition_alive); entry k of
// `index` (when given) is the former position of the particle now at k.
template <typename P>
void remove_lost(ParticleVector<P> &particles, ParticleVector<P> &lost, std::vector<size_t> *index)
{
  const size_t n = particles.size();
  if (index) {
    index->resize(n);
    for (size_t k = 0; k < n; ++k)
      (*index)[k] = k;
  }
  lost.clear();
  const size_t i = partition_alive(
    particles, [&particles](size_t k) { return particles[k].is_valid(); },
    [index](size_t a, size_t b) {
      if (index)
        std::swap((*index)[a], (*index)[b]);
    });
  lost.assign(particles.begin() + i, particles.end());
  particles.resize(i);
  if (index)
    index->resize(i);
}

// Appends copies of `other`, on the thread pool; `other` may lie in `particles` itself.
template <typename P>
void append_copies(ParticleVector<P> &particles, std::span<const P> other)
{
  const std::less<const P *> before;
  if (!other.empty() && !before(other.data(), particles.data()) &&
      before(other.data(), particles.data() + particles.size())) {
    const ParticleVector<P> copy(other.begin(), other.end());
    append_copies(particles, std::span<const P>(copy));
    return;
  }
  // Room for both at once, growing geometrically so that many small appends stay linear.
  const size_t old = particles.size(), needed = old + other.size();
  if (needed > particles.capacity())
    particles.reserve(std::max(needed, 2 * particles.capacity()));
  particles.resize_with(needed, [&other, old](size_t i) { return other[i - old]; });
}

// A force matrix holds one row (Fx, Fy, Fz) per particle, lost particles included.  A
// smaller matrix is refused before any particle is touched.
inline void check_force_matrix(const MatrixNd &F, size_t nparticles, const char *operation)
{
  if (nparticles == 0)
    return;
  if (!(F.cols() >= 3 && static_cast<size_t>(F.rows()) >= nparticles))
    throw ShapeError(std::string(operation) + " requires a force matrix of 3 columns and one row per particle, got " +
                     std::to_string(F.rows()) + " x " + std::to_string(F.cols()) + " for " +
                     std::to_string(nparticles) + " particles");
}

// A drift over a length or time that is not a number, or infinite, would leave every
// particle with NaN coordinates: refused before anything changes.
inline void check_finite_step(double step, const char *operation)
{
  if (!std::isfinite(step))
    throw std::invalid_argument(std::string(operation) + " requires a finite step, got " + std::to_string(step));
}

inline const double *force_row(const MatrixNd &F, size_t i) { return F.data() + i * F.cols(); }

// Particle::kick(F + i stride, dS) for every alive particle p[i] of p[0, n), those it
// cannot move lost at S_lost: in blocks, with the bits of the particles' own kicks.
void kick_in_blocks(Particle *p, size_t n, const double *F, size_t stride, double dS, double S_lost);

// Random exponential lifetimes for every particle whose lost marker is NaN, drawn in
// particle order on the calling thread.
template <typename P>
void set_lifetime(ParticleVector<P> &particles, double tau)
{
  const auto draws_in_one_piece = HLV::rng_lock();
  for (P &p : particles)
    if (std::isnan(lost_marker(p)))
      p.lifetime = HLV::rng_exponential(tau);
}

// Spins of the alive particles: a fraction p along (nx, ny, nz), the rest spread
// uniformly over the sphere; a NaN moment switches spin tracking off.
template <typename P>
void set_random_polarization(ParticleVector<P> &particles, double a, double p, double nx, double ny,
                             double nz)
{
  if (std::isnan(a)) {
    for (P &q : particles)
      if (q.is_valid())
        q.anomalous_magnetic_moment = a;
    return;
  }
  const Rotation R(Axis(StaticVector<3>(0.0, 0.0, 1.0)), Axis(StaticVector<3>(nx, ny, nz)));
  const double probability = std::min(1.0, std::max(p, 0.0));
  const double two_pi = 2.0 * std::numbers::pi;
  const auto draws_in_one_piece = HLV::rng_lock();
  for (P &q : particles) {
    if (!q.is_valid())
      continue;
    q.anomalous_magnetic_moment = a;
    const double phi = two_pi * HLV::rng_uniform(0.0, 1.0);
    double w = 1.0, s = 0.0;
    if (HLV::rng_uniform(0.0, 1.0) >= probability) {
      w = 2.0 * HLV::rng_uniform(0.0, 1.0) - 1.0;
      s = std::sqrt(1.0 - w * w);
    }
    const StaticVector<3> spin = R * StaticVector<3>(s * std::cos(phi), s * std::sin(phi), w);
    q.Sx = spin[0];
    q.Sy = spin[1];
    q.Sz = spin[2];
  }
}

// Spins of the alive particles from a 3-column matrix: one row each, or one row for all.
// Longer vectors are scaled to unit length.
template <typename P>
void set_given_polarization(ParticleVector<P> &particles, double a, const MatrixNd &M)
{
  const size_t n = count_selected(particles, ParticleSelector());
  const size_t rows = static_cast<size_t>(M.rows());
  if (!(M.cols() == 3 && (rows == n || (rows == 1 && n > 0))))
    throw ShapeError("Bunch6d::set_phase_space() requires a 3-column matrix with as many rows as particles in the "
                     "bunch as an input",
                     M.rows(), M.cols());
  size_t k = 0;
  for (P &q : particles) {
    if (!q.is_valid())
      continue;
    const size_t row = rows == 1 ? 0 : k++;
    StaticVector<3> v(M(row, 0), M(row, 1), M(row, 2));
    const double length = norm(v);
    if (length > 1.0)
      v *= 1.0 / length;
    q.Sx = v[0];
    q.Sy = v[1];
    q.Sz = v[2];
    q.anomalous_magnetic_moment = a;
  }
}

} // namespace bunch_detail
