/*
 * Bridges the tracking step to a force written in a subclass: each step form gathers the chosen
 * particles, calls the overridable form on them and scatters the returned rows into F. The
 * selector runs twice, once to gather and once to scatter, so it must give the same answer both
 * times for row k to belong to the k-th chosen particle.
 */
#include "matter/UserEffect.hh"

#include "core/Messages.hh"

namespace {

// The chosen particles of `bunch`, in order, in buffer[0] (with the bunch's coasting
// length; the caller sets S or t).
template <typename Bunch>
Bunch &chosen_particles(std::vector<Bunch> &buffer, const Bunch &bunch, const ParticleSelector &selector)
{
  // Replaces the bunch of the previous call, so the returned reference holds only until the next
  // call with this buffer.
  buffer.assign(1, Bunch(0));
  Bunch &chosen = buffer.front();
  chosen.set_coasting(bunch.coasting());
  for (const auto &p : bunch.get_particles())
    if (selector(p))
      chosen.get_particles().push_back(p);
  return chosen;
}

// Row k of G onto the k-th chosen particle's row of F (N x 3, zero elsewhere); a G of
// another shape leaves F zero.
template <typename Bunch>
void spread_forces(MatrixNd &F, const MatrixNd &G, const Bunch &bunch, size_t n, const ParticleSelector &selector)
{
  if (G.rows() != Eigen::Index(n) || G.cols() != 3) {
    HLV::error() << "in UserEffect() the returned force must be a 3-column matrix with as many rows as particles "
                    "in the bunch\n";
    return;
  }
  const auto &particles = bunch.get_particles();
  Eigen::Index k = 0;
  // With particles 1 and 3 chosen out of four, rows 0 and 1 of G land in rows 1 and 3 of F.
  for (size_t j = 0; j < particles.size(); ++j)
    if (selector(particles[j]))
      F.row(Eigen::Index(j)) = G.row(k++);
}

} // namespace

Bunch6d UserEffect::compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                                  const ParticleSelector &selector)
{
  F = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
  Bunch6d &chosen = chosen_particles(bunch6d_buffer, bunch, selector);
  chosen.S = bunch.S;
  // Counted before the call, since the script may alter the bunch it is handed.
  const size_t n = chosen.size();
  auto [G, added] = compute_force(static_cast<const Bunch6d &>(chosen), S_mm, dS_mm);
  spread_forces(F, G, bunch, n, selector);
  // A structured binding is not moved implicitly on return; without std::move the bunch would be
  // copied.
  return std::move(added);
}

Bunch6dT UserEffect::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector)
{
  F = MatrixNd::Zero(Eigen::Index(bunch.size()), 3);
  Bunch6dT &chosen = chosen_particles(bunch6dT_buffer, bunch, selector);
  chosen.t = bunch.t;
  const size_t n = chosen.size();
  auto [G, added] = compute_force(static_cast<const Bunch6dT &>(chosen), dt_mm);
  spread_forces(F, G, bunch, n, selector);
  return std::move(added);
}

std::pair<MatrixNd, Bunch6d> UserEffect::compute_force(const Bunch6d &, double, double)
{
  HLV::error() << "compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass\n";
  // The empty matrix has no 3 columns, so spread_forces then writes its own error too and F stays
  // zero.
  return {MatrixNd(), Bunch6d(0)};
}

std::pair<MatrixNd, Bunch6dT> UserEffect::compute_force(const Bunch6dT &, double)
{
  HLV::error() << "compute_force(Bunch6dT, dt_mm ) must be overridden in UserEffect subclass\n";
  return {MatrixNd(), Bunch6dT(0)};
}
