/*
 * Turns pairwise sums over macro-particles into one lab-frame force row per particle. The public
 * compute_force overloads take the engine's lock and hand over to one template, which picks a
 * frame velocity, marks the usable particles, moves them into that frame, has pair_sums add up the
 * pairs, and transforms each sum back. The marks, the moved particles and the pair arrays are
 * members reused between calls, so the steps must run in this order and under the lock.
 */
#include "spacecharge/SpaceCharge_P2P.hh"

#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/InterruptibleBlocks.hh"

#include <cmath>
#include <limits>

SpaceCharge_P2P &SpaceCharge_P2P::operator=(const SpaceCharge_P2P &other)
{
  if (&other != this) {
    // Read through the other engine's own lock, before this one is taken: the two locks are never
    // held together, so crossed assignments on two threads cannot deadlock. The scratch arrays are
    // not copied.
    const double d = other.get_Dmin();
    std::lock_guard<std::mutex> lock(busy);
    Dmin = d;
  }
  return *this;
}

void SpaceCharge_P2P::set_Dmin(double d)
{
  // Written as a negation so that NaN fails too; a refused value leaves the old Dmin in place.
  if (!(std::isfinite(d) && d > 0.0)) {
    HLV::error() << "the minimum distance Dmin must be a positive finite length [mm]\n";
    return;
  }
  std::lock_guard<std::mutex> lock(busy);
  Dmin = d;
}

double SpaceCharge_P2P::get_Dmin() const
{
  std::lock_guard<std::mutex> lock(busy);
  return Dmin;
}

void SpaceCharge_P2P::compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector)
{
  std::lock_guard<std::mutex> lock(busy);
  compute_force_(F, bunch, selector);
}

void SpaceCharge_P2P::compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector)
{
  std::lock_guard<std::mutex> lock(busy);
  compute_force_(F, bunch, selector);
}

namespace {

// The alive particles that can be placed: the frame moves with their average.
struct PlacedAlive : ParticleSelector {
  bool operator()(const Particle &p) const override { return p.is_valid() && ChangeCoordinates::finite_particle(p); }
  bool operator()(const ParticleT &p) const override { return p.is_valid() && ChangeCoordinates::finite_particle(p); }
};

// The velocity of the average alive particle that can be placed; when the momenta are so
// large that their sum overflows, the population-weighted mean of the velocities.
template <typename Bunch>
StaticVector<3> frame_beta(const Bunch &bunch)
{
  const StaticVector<3> beta = bunch.get_average_particle(PlacedAlive()).get_Vx_Vy_Vz();
  // One infinite or NaN component makes the dot product non-finite, so a single test covers all
  // three.
  if (std::isfinite(dot(beta, beta)))
    return beta;
  StaticVector<3> sum;
  double N = 0.0;
  for (const auto &p : bunch.get_particles())
    if (PlacedAlive()(p)) {
      sum += p.N * p.get_Vx_Vy_Vz();
      N += p.N;
    }
  // With no population to weight by, the frame stays at rest instead of dividing by zero.
  return N == 0.0 ? StaticVector<3>() : sum / N;
}

} // namespace

template <typename Bunch>
void SpaceCharge_P2P::compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector)
{
  // e^2/(4 pi eps0) in MeV mm^2/m.
  constexpr double K = 1.439964485044516e-9;
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  // Zeroed before the early return, so a lone particle gets a zero row.
  F.setZero(Eigen::Index(N), 3);
  if (N <= 1)
    return;
  const size_t T = std::max<size_t>(HLV::number_of_threads, 1);
  const StaticVector<3> beta = ChangeCoordinates::frame_velocity(frame_beta(bunch));
  // The caller's selection less the particles that cannot be placed, whose rows are NaN.
  const SelectorCall accepted(selector);
  placed.resize(N);
  parallel_for(T, size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      placed[i] = accepted(particles[i]);
      // Only selected particles become NaN rows; an unselected one keeps its zeros even if it is
      // not finite.
      if (placed[i] && !ChangeCoordinates::finite_particle(particles[i])) {
        placed[i] = 0;
        F.row(Eigen::Index(i)).setConstant(std::numeric_limits<double>::quiet_NaN());
      }
    }
  });
  frame.change_reference_frame(bunch, beta, placed);
  const std::vector<StaticVector<3>> &betas = frame.betas;
  const double b2 = dot(beta, beta), gamma = 1.0 / std::sqrt(1.0 - b2), inv_gamma = std::sqrt(1.0 - b2);
  // For a beta so small that gamma rounds to 1, the direction is left zero; its term carries the
  // factor gamma - 1 and vanishes anyway.
  const StaticVector<3> n = gamma > 1.0 ? beta / norm(beta) : StaticVector<3>();
  const std::vector<StaticVector<3>> total = pair_sums(particles);
  for (size_t i = 0; i < N; ++i) {
    if (!placed[i])
      continue;
    const StaticVector<3> &Fp = total[i], &bp = betas[i];
    const double bF = dot(bp, Fp), nF = dot(n, Fp);
    // With bp = 0 and gamma = 2, a force across beta is halved, while one along beta is doubled by
    // the (gamma - 1) term and then halved, so it stays unchanged.
    const double scale = (1.0 / (dot(beta, bp) + 1.0)) * inv_gamma * K;
    for (int q = 0; q < 3; ++q)
      F(Eigen::Index(i), q) = ((gamma * beta[q] * bF + (gamma - 1.0) * n[q] * nF) + Fp[q]) * scale;
  }
}

// The rest-frame sums of the placed particles: each target's sum over the sources (placed,
// with a charge and a population), in blocks of targets that Ctrl-C can stop between.
template <typename Particles>
std::vector<StaticVector<3>> SpaceCharge_P2P::pair_sums(const Particles &particles)
{
  const size_t N = particles.size();
  size_t n_targets = 0, n_sources = 0;
  for (size_t i = 0; i < N; ++i)
    if (placed[i]) {
      ++n_targets;
      n_sources += particles[i].Q != 0.0 && particles[i].N != 0.0;
    }
  targets.resize(n_targets);
  sources.resize(n_sources);
  auto put = [&](PairParticles &to, size_t k, size_t i) {
    const StaticVector<3> &r = frame.positions[i], &b = frame.betas[i];
    to.x[k] = r[0], to.y[k] = r[1], to.z[k] = r[2];
    to.bx[k] = b[0], to.by[k] = b[1], to.bz[k] = b[2];
    to.Q[k] = particles[i].Q, to.N[k] = particles[i].N;
  };
  // Targets and sources are packed in particle order; the loop that fills total relies on the same
  // order to find each target's sums.
  for (size_t i = 0, t = 0, s = 0; i < N; ++i) {
    if (!placed[i])
      continue;
    put(targets, t++, i);
    if (particles[i].Q != 0.0 && particles[i].N != 0.0)
      put(sources, s++, i);
  }
  // Blocks of targets of about a million pairs: a few milliseconds each.
  const size_t per_block = std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(sources.padded(), 1));
  // Rounded up: with 1024 padded sources a block holds 1024 targets, so 2500 targets make 3
  // blocks, the last one cut short at n_targets.
  const size_t n_blocks = (n_targets + per_block - 1) / per_block;
  target_sums.resize(3 * n_targets);
  interruptible_blocks(std::max<size_t>(HLV::number_of_threads, 1), n_blocks, [&](size_t, size_t b) {
    pair_forces(targets, b * per_block, std::min(n_targets, (b + 1) * per_block), sources, Dmin,
                target_sums.data());
  });
  // Indexed by particle, not by target; entries of particles not placed are skipped by the caller.
  std::vector<StaticVector<3>> total(N);
  for (size_t i = 0, t = 0; i < N; ++i)
    if (placed[i]) {
      total[i] = StaticVector<3>(target_sums[3 * t], target_sums[3 * t + 1], target_sums[3 * t + 2]);
      ++t;
    }
  return total;
}

template void SpaceCharge_P2P::compute_force_(MatrixNd &, const Bunch6d &, const ParticleSelector &);
template void SpaceCharge_P2P::compute_force_(MatrixNd &, const Bunch6dT &, const ParticleSelector &);
