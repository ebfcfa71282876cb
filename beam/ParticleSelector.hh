#pragma once
// The filter that bunch queries, statistics and collective effects take.  The base class
// selects the alive particles; derived selectors override one or both tests.  Bulk loops
// call the tests from several pool threads at once, so they must be const and safe for
// concurrent calls.
#include "beam/Particle.hh"
#include "beam/ParticleT.hh"

#include <initializer_list>
#include <typeinfo>

class ParticleSelector {
public:
  virtual bool operator()(const Particle &p) const { return p.is_valid(); }
  virtual bool operator()(const ParticleT &p) const { return p.is_valid(); }
  virtual ~ParticleSelector() = default;

  // True for a plain ParticleSelector, whose tests are the alive rule.
  bool is_default() const { return typeid(*this) == typeid(ParticleSelector); }
};

// A selector as one bulk loop uses it: the default alive test is answered inline, without
// a virtual call per particle; any other selector is asked through its own tests.
class SelectorCall {
public:
  explicit SelectorCall(const ParticleSelector &s) : selector(s), alive_only(s.is_default()) {}

  template <typename P>
  bool operator()(const P &p) const { return alive_only ? p.is_valid() : selector(p); }

private:
  const ParticleSelector &selector;
  bool alive_only;
};

// Whether every value is a finite number.  v - v is 0 for a finite v and NaN otherwise:
// one sum and one test, cheap enough for the passes over every particle.
inline bool all_finite(std::initializer_list<double> values)
{
  double zero = 0.0;
  for (double v : values) zero += v - v;
  return zero == 0.0;
}

// A particle whose coordinates, mass, charge and weight are all finite numbers.  What a
// bunch is asked for its whole (its mean, its earliest time, the range of a binned
// effect) counts only these: one particle that is not would turn the answer, and so the
// field or force every other particle meets, into NaN.  Such a particle is lost alone.
inline bool finite_particle(const Particle &p)
{
  return all_finite({p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass, p.Q, p.N});
}
inline bool finite_particle(const ParticleT &p)
{
  return all_finite({p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.mass, p.Q, p.N});
}

// A selector that also leaves out the particles that are not finite: for the queries of a
// bunch (its average particle, its charge, its earliest time) that an element or an
// effect asks of the bunch.  Without a selector: the alive particles that are finite.
class FiniteSelector : public ParticleSelector {
public:
  FiniteSelector() : selector(alive) {}
  explicit FiniteSelector(const ParticleSelector &selector) : selector(selector) {}
  bool operator()(const Particle &p) const override { return selector(p) && finite_particle(p); }
  bool operator()(const ParticleT &p) const override { return selector(p) && finite_particle(p); }

private:
  static inline const ParticleSelector alive{};
  const ParticleSelector &selector;
};
