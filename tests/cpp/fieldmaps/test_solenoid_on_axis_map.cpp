// A solenoid's on-axis field sampled into a 1-D map focuses a beam as the solenoid does.
#include "fieldmaps/Static_Magnetic_FieldMap_1d.hh"
#include "magnets/Solenoid.hh"

#include "magnets/magnet_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

Particle electron(double x, double xp, double y, double yp)
{
  Particle p(x, xp, y, yp, 0.0, 100.0);
  p.mass = 0.51099895;
  p.Q = -1.0;
  p.N = 1.0;
  return p;
}

// Mean and rms of x, xp, y, yp over the particles.
std::vector<double> moments(const std::vector<Particle> &ps)
{
  // The result is ordered mean, rms, mean, rms and so on, so the mean of a coordinate sits at an
  // even index and its rms right after it. The comparison below relies on this.
  std::vector<double> m;
  for (double Particle::*c : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp}) {
    double s = 0, s2 = 0;
    for (const Particle &p : ps) s += p.*c;
    s /= double(ps.size());
    for (const Particle &p : ps) s2 += (p.*c - s) * (p.*c - s);
    m.push_back(s);
    m.push_back(std::sqrt(s2 / double(ps.size())));
  }
  return m;
}

} // namespace

TEST(StaticMagneticFieldMap1d, SampledSolenoidFocusesLikeTheSolenoid)
{
  const Solenoid s(2.0, 0.5, 0.002);
  const double F = s.get_F(), L = 2000.0;   // mm
  const double hz = 0.25;                   // mm
  // The map covers the solenoid plus a length F on both sides, and the extra node closes the last
  // interval.
  const size_t n = static_cast<size_t>(std::lround((L + 2 * F) / hz)) + 1;
  Mesh1d Bz(n);
  // Positions are taken from the centre of the solenoid: node 0 lies at -F - L/2, so the fringe
  // field ahead of the entrance is sampled as well.
  for (size_t k = 0; k < n; ++k) Bz.elem(k) = s.get_field_exact(0.0, double(k) * hz - F - L / 2).second;
  Static_Magnetic_FieldMap_1d<Mesh1d_CINT> map(Bz, hz / 1000.0);
  map.set_odeint_algorithm("rk8pd");
  map.set_odeint_epsabs(1e-10);

  std::vector<Particle> given, by_map, by_solenoid;
  for (int a = 0; a < 8; ++a) {
    const double phi = 2 * M_PI * a / 8;
    // Eight evenly spaced phases make the mean of x, xp and yp vanish and leave y centred on 0.08.
    given.push_back(electron(0.2 * std::cos(phi), 0.08 * std::sin(2 * phi), 0.08 + 0.12 * std::sin(phi), 0.04 * std::cos(phi)));
  }
  for (const Particle &p : given) {
    Particle q = p;
    // A drift of F before and after gives this path the same length as the map.
    q.drift(F / 1000.0);
    s.track0(q, 0, 4, 4, 0);
    q.drift(F / 1000.0);
    by_solenoid.push_back(q);
    by_map.push_back(magnet_test::tracked(map, p));
    ASSERT_TRUE(by_map.back().is_valid());
  }
  const std::vector<double> a = moments(by_solenoid), b = moments(by_map), g = moments(given);
  for (size_t i = 0; i < a.size(); ++i) {
    // i | 1 picks the rms of the same coordinate: for the mean of y, index 4, it gives 5. A mean
    // near zero would otherwise get no tolerance.
    EXPECT_NEAR(b[i], a[i], 1e-3 * std::max(g[i | 1], std::abs(a[i]))) << i;   // means against the beam size
  }
  EXPECT_GT(std::abs(a[4] - g[4]), 0.02);   // the solenoid did move the beam
}
