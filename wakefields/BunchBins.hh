#pragma once
// What every binned effect does to place a particle along its bunch: the fractional bin of
// its coordinate, and whether the particle can be placed at all.
#include "beam/Particle.hh"
#include "beam/ParticleSelector.hh"
#include "beam/ParticleT.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>

// Nodes 0 .. last laid evenly from a bunch's head to its tail along a coordinate that grows
// from head to tail (a time, or -Z).  The bin of a coordinate is (c - head) / (tail - head)
// times last: the product rounds, so the tail can land a hair past `last` and the head a
// hair below 0, where a mesh has no node and the particle would feel nothing.  The bin is
// kept within [0, last].  A bunch of no length, of a length that is not a number, or of
// one too short to bin puts everything at node 0.
//
// Too short to bin: a subnormal length (below 2.2e-308), whose reciprocal overflows and
// would turn every bin into NaN.  Such a bunch is taken as one of no length, by every
// binned effect alike (length() below), so that the spread cannot be told from none.
class BunchBins {
public:
  // The length from head to tail the bins take: 0 for a bunch of no length, of a length
  // that is not a number, or too short to bin.
  static double length(double head, double tail)
  {
    const double l = tail - head;
    return l >= std::numeric_limits<double>::min() && l <= std::numeric_limits<double>::max() ? l : 0.0;
  }

  BunchBins() = default;
  BunchBins(double head, double tail, size_t last_node)
    : head(head), span(length(head, tail)), last(static_cast<double>(last_node))
  {
    per_length = span > 0.0 ? 1.0 / span : 0.0;
  }

  // (c - head) / length is within [0, 1] (to rounding) for any length that bins, so that
  // no node count can make the bin overflow.
  double operator()(double c) const { return std::clamp((c - head) * per_length * last, 0.0, last); }

  // The coordinate of node m.
  double node(size_t m) const { return last > 0.0 ? head + span * (static_cast<double>(m) / last) : head; }

private:
  double head = 0.0, span = 0.0, per_length = 0.0, last = 0.0;
};

// A particle whose coordinates, mass, charge and weight are all finite numbers.  A binned
// effect bins only these: one particle that is not would turn the range, the profiles and
// so the force on every other particle into NaN.  It gets a NaN row, which loses it.
// Whether every value is a finite number.  v - v is 0 for a finite v and NaN otherwise:
// one sum and one test, cheap enough for the passes over every particle.
inline bool all_finite(std::initializer_list<double> values)
{
  double zero = 0.0;
  for (double v : values) zero += v - v;
  return zero == 0.0;
}
inline bool finite_particle(const Particle &p)
{
  return all_finite({p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass, p.Q, p.N});
}
inline bool finite_particle(const ParticleT &p)
{
  return all_finite({p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.mass, p.Q, p.N});
}

// A selector that also leaves out the particles that are not finite: for the queries of a
// bunch (its average particle, its charge) that an effect asks of the bunch.
class FiniteSelector : public ParticleSelector {
public:
  explicit FiniteSelector(const ParticleSelector &selector) : selector(selector) {}
  bool operator()(const Particle &p) const override { return selector(p) && finite_particle(p); }
  bool operator()(const ParticleT &p) const override { return selector(p) && finite_particle(p); }

private:
  const ParticleSelector &selector;
};
