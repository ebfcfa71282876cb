#pragma once
// Particles and one-particle tracking for the magnet tests.
#include "beam/Beam.hh"
#include "element/Element.hh"
#include "element/TransportTable.hh"

#include <cmath>
#include <limits>

namespace magnet_test {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double m_p = 938.272;

inline Particle proton(double x, double xp, double y, double yp, double Pc = 1000.0)
{
  Particle p(x, xp, y, yp, 0.0, Pc);
  p.mass = m_p;
  p.Q = 1.0;
  p.N = 1.0;
  return p;
}

// The particle after the element's own tracking of a one-particle beam.
inline Particle tracked(Element &e, const Particle &p, bool backward = false)
{
  Beam beam{Bunch6d()};
  beam[0].append(std::vector<Particle>{p});
  e.track_beam(beam, backward);
  return beam[0].get_particles()[0];
}

} // namespace magnet_test
