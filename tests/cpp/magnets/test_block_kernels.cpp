// The kernels that track particles in blocks of SIMD lanes (Drift, Quadrupole) against
// the per-particle track0 they stand for: particles of every kind of state (lost, a
// momentum that loses them, slopes whose hypotenuse needs scaling, spin, a finite
// lifetime, outside the aperture), a count that leaves the last block part-filled, and
// every thread count.
#include "magnets/Drift.hh"
#include "magnets/MagnetMaps.hh"
#include "magnets/Quadrupole.hh"

#include "core/Settings.hh"
#include "magnet_fixtures.hh"
#include "../support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using namespace magnet_test;

namespace {

std::vector<Particle> mixed_particles()
{
  std::vector<Particle> ps;
  for (int i = 0; i < 53; ++i) {
    Particle p = proton(0.3 * (i % 9) - 1.2, 0.7 * (i % 5) - 1.4, 0.2 * (i % 7) - 0.6, 0.4 * (i % 3) - 0.4,
                        900.0 + 7.0 * i);
    p.Q = i % 4 == 3 ? -1.0 : 1.0;
    switch (i % 11) {
    case 1: p.lost_at(0.5); break;                                   // lost already
    case 2: p.Pc = -p.Pc; break;                                     // lost at the entrance
    case 3: p.xp = 1e160; break;                                     // hypotenuse scaled
    case 4: p.lifetime = 3000.0; break;                              // spends proper time
    case 5: p.anomalous_magnetic_moment = 1.79, p.Sx = 1.0; break;   // tracks spin
    case 6: p.x = 40.0; break;                                       // outside a 30 mm aperture
    case 7: p.mass = 1e-200, p.Pc = 1e-170; break;                   // energy root scaled
    default: break;
    }
    ps.push_back(p);
  }
  return ps;
}

std::vector<Particle> bulk(Element &e, const std::vector<Particle> &ps, size_t threads)
{
  Beam beam{Bunch6d()};
  beam[0].append(ps);
  test_support::ThreadCount guard(threads);
  e.track_beam(beam);
  const auto &out = beam[0].get_particles();
  return std::vector<Particle>(out.begin(), out.end());
}

bool same_bits(const Particle &a, const Particle &b) { return std::memcmp(&a, &b, sizeof(Particle)) == 0; }

} // namespace

// Blocks cut anywhere, by any thread count, change no bit; the drift's kernel also gives
// each particle the bits of its own track0.
TEST(BlockKernels, BitIdenticalForAnyThreadCountAndToTheirOwnParticlesPath)
{
  struct Case {
    const char *name;
    std::function<std::shared_ptr<Element>()> make;
    double tolerance;   // relative, against track0 particle by particle; 0: bit for bit
  };
  const Case cases[] = {
    {"drift", [] { return std::make_shared<Drift>(1.3); }, 0.0},
    {"drift with aperture", [] { auto d = std::make_shared<Drift>(1.3); d->set_aperture(30e-3); return d; }, 0.0},
    {"zero-length drift", [] { return std::make_shared<Drift>(0.0); }, 0.0},
    {"quadrupole", [] { return std::make_shared<Quadrupole>(0.5, 1000.0, 0.8); }, 1e-14},
    {"quadrupole, steps and aperture",
     [] {
       auto q = std::make_shared<Quadrupole>(0.5, 1000.0, -1.1);
       q->set_nsteps(3);
       q->set_aperture(30e-3, 20e-3, "rectangular");
       return q;
     },
     1e-14},
    {"quadrupole, phase beyond the series", [] { return std::make_shared<Quadrupole>(3.0, 1000.0, 2.0); }, 0.0},
  };
  const std::vector<Particle> in = mixed_particles();
  for (const Case &c : cases) {
    const auto e = c.make();
    const std::vector<Particle> one = bulk(*e, in, 1), many = bulk(*e, in, HLV::max_number_of_threads);
    ASSERT_EQ(one.size(), in.size());
    const int N = e->get_nsteps();
    for (size_t i = 0; i < in.size(); ++i) {
      EXPECT_TRUE(same_bits(one[i], many[i])) << c.name << " " << i;
      // Alone in a beam: its own block, padded.
      EXPECT_TRUE(same_bits(bulk(*e, {in[i]}, 1)[0], one[i])) << c.name << " " << i;
      Particle own = in[i];   // track0, then the run's test at the exit
      if (own.is_valid())
        e->track0(own, 0, N, N, 0);
      if (!has_finite_coordinates(own)) {   // a pass that overflows is not taken
        own = in[i];
        own.lost_at(0.0);
      }
      if (own.is_valid() && !e->is_particle_inside_aperture(own))
        own.lost_at(e->get_length());
      if (c.tolerance == 0.0 || own.anomalous_magnetic_moment == own.anomalous_magnetic_moment) {
        EXPECT_TRUE(same_bits(own, one[i])) << c.name << " " << i;
        continue;
      }
      EXPECT_EQ(own.is_valid(), one[i].is_valid()) << c.name << " " << i;
      EXPECT_TRUE(own.S_lost == one[i].S_lost || (std::isnan(own.S_lost) && std::isnan(one[i].S_lost)));
      for (auto [a, b] : {std::pair{own.x, one[i].x}, {own.xp, one[i].xp}, {own.y, one[i].y}, {own.yp, one[i].yp},
                          {own.t, one[i].t}, {own.lifetime, one[i].lifetime}})
        EXPECT_TRUE(a == b || std::fabs(a - b) <= c.tolerance * std::fabs(b) || (std::isnan(a) && std::isnan(b))) << c.name << " " << i << ": " << a
                                                                                 << " " << b;
    }
  }
}

// The series of the lanes against the math library over their whole range.
TEST(BlockKernels, OscillationSeriesAreWithinTwoUlpOfTheMathLibrary)
{
  const double inf = std::numeric_limits<double>::infinity();
  auto ulps = [&](double value, double reference) {
    const double a = std::fabs(reference);
    return std::fabs(value - reference) / (std::nextafter(a, inf) - a);
  };
  for (double x = -1.0; x <= 1.0; x += 1.0 / 4096.0 + 1e-9) {
    EXPECT_LE(ulps(oscillation::odd<-1>(x), std::sin(x)), 2.0) << x;
    EXPECT_LE(ulps(oscillation::even<-1>(x), std::cos(x)), 2.0) << x;
    EXPECT_LE(ulps(oscillation::odd<1>(x), std::sinh(x)), 2.0) << x;
    EXPECT_LE(ulps(oscillation::even<1>(x), std::cosh(x)), 2.0) << x;
  }
  EXPECT_TRUE(oscillation::by_series(-1.0) && !oscillation::by_series(std::nextafter(1.0, 2.0)));
  EXPECT_FALSE(oscillation::by_series(std::nan("")));
  EXPECT_TRUE(std::signbit(oscillation::odd<-1>(-0.0)));
}
