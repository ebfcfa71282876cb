#pragma once
// The filter that bunch queries, statistics and collective effects take.  The base class
// selects the alive particles; derived selectors override one or both tests.  Bulk loops
// call the tests from several pool threads at once, so they must be const and safe for
// concurrent calls.
#include "beam/Particle.hh"
#include "beam/ParticleT.hh"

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
