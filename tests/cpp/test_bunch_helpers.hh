#pragma once
// Small fixtures shared by the bunch and beam tests.
#include "beam/Bunch6d.hh"

#include <cstring>
#include <limits>
#include <vector>

namespace bunch_test {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const double proton = 938.27208816;

// One proton macro-particle (N = 1) with the given coordinates.
inline Particle particle(double x, double xp, double y, double yp, double t, double Pc, int id = 0)
{
  Particle p(x, xp, y, yp, t, Pc);
  p.mass = proton;
  p.Q = 1.0;
  p.N = 1.0;
  p.set_id(id);
  return p;
}

inline Bunch6d bunch_of(const std::vector<Particle> &ps, double S = 0.0)
{
  Bunch6d b;
  b.append(ps);
  b.S = S;
  return b;
}

// Bit for bit, NaNs included.
template <typename T>
bool same_bytes(const T &a, const T &b)
{
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

} // namespace bunch_test
