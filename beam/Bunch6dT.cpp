#include "beam/Bunch6dT.hh"
#include "beam/Bunch6d_common.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

using namespace bunch_detail;

namespace {

const double infinity = std::numeric_limits<double>::infinity();

// The time-domain form of p with its position and momentum given in the target frame.
// Forward, the particle comes into existence at its arrival time t; backward, it exists
// up to it.  A particle that is not alive is marked lost at its arrival time.
ParticleT time_domain_particle(const Particle &p, const StaticVector<3> &position,
                               const StaticVector<3> &momentum, const StaticVector<3> &spin,
                               bool backward)
{
  ParticleT q;
  q.mass = p.mass;
  q.Q = p.Q;
  q.N = p.N;
  set_position_momentum(q, position, momentum);
  q.t0 = backward ? -infinity : p.t;
  q.t1 = backward ? p.t : infinity;
  if (!p.is_valid())
    q.t_lost = p.t;
  q.lifetime = p.lifetime;
  q.set_id(p.get_id());
  q.set_pdg_id(p.get_pdg_id());
  q.Sx = spin[0];
  q.Sy = spin[1];
  q.Sz = spin[2];
  q.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  return q;
}

// Momentum from the slopes and the total momentum: |P| = Pc and Px / Pz = xp / 1000.
StaticVector<3> momentum_of(const Particle &p)
{
  const double f = p.Pc / hypot3(p.xp, p.yp, 1000.0);
  return StaticVector<3>(p.xp * f, p.yp * f, 1000.0 * f);
}

// The arrivals of the alive particles whose state is finite, and whether an alive particle
// is not finite.
struct Arrivals {
  double first = infinity, last = -infinity;
  bool not_finite = false;

  void add(const Arrivals &a)
  {
    first = std::min(first, a.first);
    last = std::max(last, a.last);
    not_finite = not_finite || a.not_finite;
  }
};

// Fills `particles` with convert(p) for each particle p of b on the thread pool and returns
// the time the bunch starts at: the earliest arrival forward, the latest backward, of the
// alive particles whose state is finite.  One that is not is lost there, alone: its
// arrival would otherwise start the bunch at an infinite time, or never come.  The pass
// that writes the particles reads their arrivals too, so that the start costs no pass of
// its own; only a bunch with such a particle takes a second one to mark it.  A minimum and
// a maximum: the same whatever the chunks.
template <typename Convert>
double convert_bunch(ParticleVector<ParticleT> &particles, const Bunch6d &b, bool backward, Convert convert)
{
  Arrivals all;
  std::mutex merge;
  particles.grow_by_chunks(b.size(), [&](size_t, size_t i0, size_t i1) {
    Arrivals a;
    for (size_t i = i0; i < i1; ++i) {
      const Particle &p = b.get_particle(i);
      particles.put(i, convert(p));
      if (!p.is_valid())
        continue;
      if (finite_particle(p)) {
        a.first = std::min(a.first, p.t);
        a.last = std::max(a.last, p.t);
      } else
        a.not_finite = true;
    }
    const std::lock_guard<std::mutex> lock(merge);
    all.add(a);
    return true;
  });
  const double t = backward ? all.last : all.first;
  if (all.not_finite)
    parallel_for(HLV::number_of_threads, size_t(0), b.size(), [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        if (particles[i].is_valid() && !finite_particle(b.get_particle(i)))
          particles[i].lost_at(t);
    });
  return t;
}

} // namespace

Bunch6dT::Bunch6dT(const Bunch6d &b, double S, bool backward)
{
  if (std::isnan(S))
    S = b.S;
  t = convert_bunch(particles, b, backward, [S, backward](const Particle &p) {
    return time_domain_particle(p, StaticVector<3>(p.x, p.y, 1000.0 * S), momentum_of(p),
                                StaticVector<3>(p.Sx, p.Sy, p.Sz), backward);
  });
}

Bunch6dT::Bunch6dT(const Bunch6d &b) : Bunch6dT(b, std::numeric_limits<double>::quiet_NaN(), false) {}

Bunch6dT::Bunch6dT(const Bunch6d &b, const Frame &frame, bool backward)
{
  const Rotation &R = frame.rotation;
  t = convert_bunch(particles, b, backward, [&frame, &R, backward](const Particle &p) {
    return time_domain_particle(p, frame.origin + R * StaticVector<3>(p.x, p.y, 0.0), R * momentum_of(p),
                                R * StaticVector<3>(p.Sx, p.Sy, p.Sz), backward);
  });
}

void Bunch6dT::append(std::span<const ParticleT> other)
{
  append_copies(particles, other);
}

ParticleT Bunch6dT::get_average_particle(const ParticleSelector &selector) const
{
  ParticleT average;
  double ParticleT::*const fields[] = {&ParticleT::mass, &ParticleT::Q,  &ParticleT::N,
                                       &ParticleT::X,    &ParticleT::Px, &ParticleT::Y,
                                       &ParticleT::Py,   &ParticleT::Z,  &ParticleT::Pz,
                                       &ParticleT::t0,   &ParticleT::t1};
  for (auto field : fields)
    average.*field = 0.0;
  average.t0 = -infinity;
  average.t1 = infinity;
  double sums[std::size(fields)] = {};
  size_t count = 0;
  const SelectorCall selected(selector);
  for (const ParticleT &p : particles) {
    if (!selected(p))
      continue;
    for (size_t k = 0; k < std::size(fields); ++k)
      sums[k] += p.*fields[k];
    ++count;
  }
  if (count != 0)
    for (size_t k = 0; k < std::size(fields); ++k)
      average.*fields[k] = sums[k] / static_cast<double>(count);
  return average;
}

bool Bunch6dT::get_reference_particle(ParticleT &out, const ParticleSelector &selector) const
{
  const size_t i = first_with_id_zero(particles);
  if (i < particles.size() && selector(particles[i])) {
    out = particles[i];
    return true;
  }
  out = get_average_particle(selector);
  return false;
}

// The plane S [m] at which the mean of the particles' straight-line arrival times equals
// the bunch time: sum (1000 S - Z) / Vz = 0, less x [mm/c] taken once from the sum.
double Bunch6dT::get_S_mean(const double x) const
{
  KahanSum A, B;
  for (const ParticleT &p : particles) {
    if (!p.is_valid())
      continue;
    const double E = p.get_total_energy();
    const double Vz = p.Pz / E;
    A.add(p.Z / Vz);
    B.add(1.0 / Vz);
  }
  if (B.sum == 0.0 || !std::isfinite(B.sum))
    return 0.0;
  return (A.sum - x) / B.sum / 1000.0;
}

double Bunch6dT::get_S_min() const
{
  double Z = infinity;
  for (const ParticleT &p : particles)
    if (p.is_valid())
      Z = std::min(Z, p.Z);
  return Z / 1000.0;
}

double Bunch6dT::get_S_max() const
{
  double Z = -infinity;
  for (const ParticleT &p : particles)
    if (p.is_valid())
      Z = std::max(Z, p.Z);
  return Z / 1000.0;
}

double Bunch6dT::get_population(const ParticleSelector &selector) const
{
  return sum_selected(particles, selector, [](const ParticleT &p) { return p.N; });
}

size_t Bunch6dT::get_ngood(const ParticleSelector &selector) const
{
  return count_selected(particles, selector);
}

size_t Bunch6dT::get_nlost() const
{
  return particles.size() - get_ngood();
}

double Bunch6dT::get_total_charge(const ParticleSelector &selector) const
{
  return sum_selected(particles, selector, [](const ParticleT &p) { return p.Q * p.N; });
}

const ParticleVector<ParticleT> &Bunch6dT::remove_lost_particles(std::vector<size_t> *index)
{
  remove_lost(particles, lost_particles, index);
  return lost_particles;
}
