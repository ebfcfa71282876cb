/*
 * Answers questions about a bunch by single passes over its particle vector, with a selector
 * deciding which particles count. Means, extents, population and charge are computed afresh on
 * each call, so they follow any change to the particles. Only append and remove_lost_particles
 * change the bunch here.
 */
#include "beam/Bunch6d.hh"
#include "beam/Bunch6d_common.hh"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace bunch_detail;

void Bunch6d::append(std::span<const Particle> other)
{
  append_copies(particles, other);
}

// Each picked macro-particle counts once, whatever its N: arrival times 2 and 6 with N of 1 and 3
// average to 4, where get_t_mean gives 5. With nothing picked the nine fields stay 0.
Particle Bunch6d::get_average_particle(const ParticleSelector &selector) const
{
  Particle average;
  average.mass = average.Q = average.N = 0.0;
  average.x = average.xp = average.y = average.yp = average.t = average.Pc = 0.0;
  double Particle::*const fields[] = {&Particle::mass, &Particle::Q,  &Particle::N,
                                      &Particle::x,    &Particle::xp, &Particle::y,
                                      &Particle::yp,   &Particle::t,  &Particle::Pc};
  KahanSum sums[std::size(fields)];
  size_t count = 0;
  const SelectorCall selected(selector);
  for (const Particle &p : particles) {
    if (!selected(p))
      continue;
    for (size_t k = 0; k < std::size(fields); ++k)
      sums[k].add(p.*fields[k]);
    ++count;
  }
  if (count != 0)
    for (size_t k = 0; k < std::size(fields); ++k)
      average.*fields[k] = sums[k].sum / static_cast<double>(count);
  return average;
}

bool Bunch6d::get_reference_particle(Particle &out) const
{
  // An index equal to the size means no such particle, so the bound is tested before the element
  // is read.
  const size_t i = first_with_id_zero(particles);
  if (i < particles.size() && particles[i].is_valid()) {
    out = particles[i];
    return true;
  }
  // A lost reference is not returned either: the caller gets the mean, and false tells the two
  // cases apart.
  out = get_average_particle();
  return false;
}

double Bunch6d::get_t_mean(const ParticleSelector &selector) const
{
  const SelectorCall selected(selector);
  KahanSum Nt, N;
  for (const Particle &p : particles)
    if (selected(p) && finite_particle(p)) {
      Nt.add(p.N * p.t);
      N.add(p.N);
    }
  // Times 2 and 6 with N of 1 and 3 give (2 + 18) / 4 = 5.
  return N.sum == 0.0 ? 0.0 : Nt.sum / N.sum;
}

double Bunch6d::get_t_min(const ParticleSelector &selector) const
{
  const SelectorCall selected(selector);
  double t = std::numeric_limits<double>::infinity();
  for (const Particle &p : particles)
    if (selected(p) && finite_particle(p))
      t = std::min(t, p.t);
  return t;
}

double Bunch6d::get_t_max(const ParticleSelector &selector) const
{
  const SelectorCall selected(selector);
  double t = -std::numeric_limits<double>::infinity();
  for (const Particle &p : particles)
    if (selected(p) && finite_particle(p))
      t = std::max(t, p.t);
  return t;
}

double Bunch6d::get_population(const ParticleSelector &selector) const
{
  return sum_selected(particles, selector, [](const Particle &p) { return p.N; });
}

size_t Bunch6d::get_ngood(const ParticleSelector &selector) const
{
  return count_selected(particles, selector);
}

size_t Bunch6d::get_nlost() const
{
  // Whatever the default selector does not pick counts as lost.
  return particles.size() - get_ngood();
}

double Bunch6d::get_total_charge(const ParticleSelector &selector) const
{
  return sum_selected(particles, selector, [](const Particle &p) { return p.Q * p.N; });
}

const ParticleVector<Particle> &Bunch6d::remove_lost_particles(std::vector<size_t> *index)
{
  remove_lost(particles, lost_particles, index);
  // The reference is to the member, so a caller who needs these particles beyond the next call
  // must copy them.
  return lost_particles;
}
