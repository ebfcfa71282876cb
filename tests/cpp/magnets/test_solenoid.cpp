#include "magnets/Solenoid.hh"

#include "magnets/Coil.hh"
#include "magnets/EllipticIntegrals.hh"

#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

Particle electron(double x, double xp, double y, double yp, double Pc = 100.0)
{
  Particle p(x, xp, y, yp, 0.0, Pc);
  p.mass = 0.51099895;
  p.Q = -1.0;
  return p;
}

void track(const Solenoid &s, Particle &p, int i0, int i1, int N) { s.track0(p, i0, i1, N, 0); }

void expect_same_state(const Particle &a, const Particle &b)
{
  EXPECT_NEAR(a.x, b.x, 1e-12);
  EXPECT_NEAR(a.xp, b.xp, 1e-12);
  EXPECT_NEAR(a.y, b.y, 1e-12);
  EXPECT_NEAR(a.yp, b.yp, 1e-12);
  EXPECT_NEAR(a.t, b.t, 1e-9);
}

double Bz(const Solenoid &s, double x, double y, double z) { return s.get_field(x, y, z, 0.0).second[2]; }

} // namespace

TEST(Solenoid, FieldOfAThinSheetOnTheAxis)
{
  // L = 1000 mm, R = 10 mm: Bz(centre) = 500 / hypot(10, 500); at the end 0.5 * 1000 / hypot(10, 1000).
  const Solenoid s(1.0, 1.0, 0.01);
  EXPECT_NEAR(Bz(s, 0, 0, 500), 0.99980006, 1e-6);
  EXPECT_NEAR(s.get_field_exact(0, -500).second, 0.49997500, 1e-6);
  // F is where the thin-sheet field beyond an end is 1e-4 of the centre field.
  const double x = -s.get_F();
  EXPECT_GT(s.get_F(), 0.0);
  EXPECT_NEAR(0.5 * ((1000 - x) / std::hypot(10, 1000 - x) + x / std::hypot(10, x)), 1e-4 * 0.99980006, 1e-10);
  // Beyond F the field is cut, on the axis and off it.
  EXPECT_EQ(Bz(s, 0, 0, -s.get_F() - 1.0), 0.0);
  EXPECT_EQ(Bz(s, 3, 4, 1000 + s.get_F() + 1.0), 0.0);
}

TEST(Solenoid, SheetFieldIsTheSumOfItsCurrentLoops)
{
  // A sheet of B = 1 T, R = 10 mm, L = 100 mm as 20000 loops: a loop of width dz carries
  // the current of a centre field B dz / (2 R).
  const Solenoid s(0.1, 1.0, 0.01);
  const int n = 20000;
  const double dz = 100.0 / n;
  struct Point { double r, z; };
  for (const Point q : {Point{5, 0}, Point{5, 40}, Point{15, 60}, Point{3, -70}, Point{25, 0}, Point{8, 45}}) {
    StaticVector<3> sum;
    for (int i = 0; i < n; ++i) sum += current_loop_field(dz / 20.0, 10.0, q.r, 0.0, q.z - (-50.0 + (i + 0.5) * dz));
    const auto [Br, Bz_] = s.get_field_exact(q.r, q.z);
    EXPECT_NEAR(Br, sum[0], 1e-8) << q.r << " " << q.z;
    EXPECT_NEAR(Bz_, sum[2], 1e-8) << q.r << " " << q.z;
  }
}

TEST(Solenoid, TableAgreesWithTheExactFieldAndKeepsItsSymmetry)
{
  const Solenoid s(0.3, 2.0, 0.02);
  struct Point { double r, z; };   // z from the centre [mm]
  for (const Point q : {Point{5, 0}, Point{12, 140}, Point{19, -151}, Point{25, 160}, Point{35, -300}}) {
    const auto [Br, Bz_] = s.get_field_exact(q.r, q.z);
    const auto [Br_m, Bz_m] = s.get_field_exact(q.r, -q.z);
    EXPECT_DOUBLE_EQ(Br_m, -Br);
    EXPECT_DOUBLE_EQ(Bz_m, Bz_);
    // The point at azimuth 30 degrees: x = r cos, y = r sin.
    const auto B = s.get_field(q.r * std::cos(M_PI / 6), q.r * std::sin(M_PI / 6), q.z + 150.0, 0.0).second;
    EXPECT_NEAR(std::hypot(B[0], B[1]) * (Br < 0 ? -1 : 1), Br, 2e-3 * 2.0) << q.r << " " << q.z;
    EXPECT_NEAR(B[2], Bz_, 2e-3 * 2.0) << q.r << " " << q.z;
  }
  // Off the table (r > 2 R_out) the exact field is used.
  const auto far = s.get_field(50.0, 0.0, 170.0, 0.0).second;
  EXPECT_DOUBLE_EQ(far[0], s.get_field_exact(50.0, 20.0).first);
  EXPECT_DOUBLE_EQ(far[2], s.get_field_exact(50.0, 20.0).second);
}

TEST(Solenoid, LongSolenoidGivesBInsideAndHalfBAtItsEnds)
{
  const Solenoid s(2.0, 1.5, 0.01);
  EXPECT_NEAR(s.get_field_exact(0, 0).second, 1.5, 1e-4);
  EXPECT_NEAR(s.get_field_exact(5, 0).second, 1.5, 1e-4);
  EXPECT_NEAR(s.get_field_exact(5, 0).first, 0.0, 1e-12);
  EXPECT_NEAR(s.get_field_exact(0, 1000).second, 0.75, 1e-4);
}

TEST(Solenoid, RadiusZeroIsAHardEdgeWithoutAperture)
{
  const Solenoid s(1.0, 0.5);
  EXPECT_EQ(s.get_F(), 0.0);
  EXPECT_EQ(s.get_aperture_shape(), "none");
  EXPECT_DOUBLE_EQ(s.get_field_exact(0, 0).second, 0.5);
  EXPECT_DOUBLE_EQ(s.get_field_exact(0, 500).second, 0.25);
  EXPECT_EQ(s.get_field_exact(0, 500.001).second, 0.0);
  EXPECT_DOUBLE_EQ(Bz(s, 0, 0, 250), 0.5);
  EXPECT_EQ(Bz(s, 2, 0, 250), 0.0);
  // The beam passes it wherever it is.
  Particle p = electron(5.0, 0.0, 0.0, 0.0);
  track(s, p, 0, 10, 10);
  EXPECT_TRUE(p.is_valid());
}

TEST(Solenoid, SheetsBetweenTwoRadiiAverageTheirFields)
{
  const Solenoid two(1.0, 1.0, 0.01, 0.03, 2);   // sheets at 15 mm and 25 mm
  const Solenoid a(1.0, 1.0, 0.015), b(1.0, 1.0, 0.025);
  for (const double r : {0.0, 7.0, 20.0, 40.0})
    for (const double z : {0.0, 450.0, 520.0}) {
      EXPECT_NEAR(two.get_field_exact(r, z).first, 0.5 * (a.get_field_exact(r, z).first + b.get_field_exact(r, z).first), 1e-14);
      EXPECT_NEAR(two.get_field_exact(r, z).second, 0.5 * (a.get_field_exact(r, z).second + b.get_field_exact(r, z).second), 1e-14);
    }
  EXPECT_DOUBLE_EQ(two.get_inner_R(), 0.01);
  EXPECT_EQ(two.get_aperture_shape(), "circular");
  EXPECT_DOUBLE_EQ(two.get_aperture_x(), 0.01);
}

TEST(Solenoid, EndRingOfTheTableStaysFinite)
{
  // R_out = 10 mm puts the table's row 250 on the sheet.
  const Solenoid s(1.0, 1.0, 0.01);
  EXPECT_FALSE(std::isfinite(s.get_field_exact(10.0, 500.0).first));
  for (const double r : {9.99, 10.0, 10.01}) {
    const auto B = s.get_field(r, 0.0, 1000.0, 0.0).second;
    EXPECT_TRUE(std::isfinite(B[0]) && std::isfinite(B[2])) << r;
  }
}

TEST(Solenoid, StrengthSettersScaleTheField)
{
  Solenoid s(0.5, 1.0, 0.02);
  const double b1 = Bz(s, 3.0, 4.0, 250.0);
  s.set_KS(299.792458, 2.0);   // B = 2 T
  EXPECT_NEAR(Bz(s, 3.0, 4.0, 250.0), 2.0 * b1, 1e-14);
  EXPECT_NEAR(s.get_KS(299.792458), 2.0, 1e-15);
  s.set_max_current(795774.715023846);   // B L / mu0 with L = 0.5 m
  EXPECT_DOUBLE_EQ(s.get_KS(299.792458), 2.0);
  EXPECT_DOUBLE_EQ(s.get_max_current(), 795774.715023846);
  Solenoid t(1.0, 1.0, 0.1, 0.11, 1);
  EXPECT_NEAR(t.get_current_density(), 795774.715023846 / 10.0, 1e-9);
  t.set_current_density(795774.715023846 / 5.0);
  EXPECT_NEAR(t.get_KS(299.792458), 2.0, 1e-14);
  // A geometry setter rebuilds the field.
  s.set_R(0.01);
  EXPECT_DOUBLE_EQ(s.get_outer_R(), 0.01);
  EXPECT_NEAR(Bz(s, 0.0, 0.0, 250.0), s.get_field_exact(0.0, 0.0).second, 1e-12);
}

TEST(Solenoid, TableIsTheSameForAnyThreadCountAndInsideParallelLoops)
{
  const size_t saved = HLV::number_of_threads;
  HLV::number_of_threads = 1;
  const Solenoid one(0.2, 1.0, 0.015);
  std::vector<double> ref;
  for (int i = 0; i < 50; ++i) ref.push_back(Bz(one, 0.37 * i, 0.11 * i, 4.1 * i));
  HLV::number_of_threads = HLV::max_number_of_threads;
  const Solenoid all(0.2, 1.0, 0.015);
  const Solenoid nested(0.2, 1.0, 0.015);
  std::vector<double> inside(50);
  parallel_for(HLV::number_of_threads, 0, 50, [&](size_t, int i0, int i1) {
    for (int i = i0; i < i1; ++i) inside[size_t(i)] = Bz(nested, 0.37 * i, 0.11 * i, 4.1 * i);
  });
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Bz(all, 0.37 * i, 0.11 * i, 4.1 * i), ref[size_t(i)]);
    EXPECT_EQ(inside[size_t(i)], ref[size_t(i)]);
  }
  // Copies share the table.
  const auto copy = nested.clone();
  EXPECT_EQ(copy->get_field(1.0, 2.0, 30.0, 0.0).second[2], Bz(nested, 1.0, 2.0, 30.0));
  HLV::number_of_threads = saved;
}

TEST(Solenoid, ZeroFieldMapsLikeADrift)
{
  const Solenoid s(1.3, 0.0, 0.05);
  Particle p = electron(1.0, 2.0, -3.0, 0.5), d = p;
  track(s, p, 0, 4, 4);
  d.drift(1.3);
  EXPECT_NEAR(p.x, d.x, 1e-12);
  EXPECT_NEAR(p.y, d.y, 1e-12);
  EXPECT_DOUBLE_EQ(p.xp, d.xp);
  // The path length to second order in the slopes: 1300 (1 + (4 + 0.25) 1e-6 / 2) mm.
  EXPECT_NEAR(p.t, 1300.0 * (1.0 + 4.25e-6 / 2.0) / p.get_beta(), 1e-9);
}

TEST(Solenoid, MapComposesAndRunsBackwards)
{
  const Solenoid s(0.8, 0.7, 0.05);
  const Particle start = electron(1.0, 0.3, -2.0, -0.4, 30.0);
  Particle one = start, seven = start;
  track(s, one, 0, 1, 1);
  track(s, seven, 0, 7, 7);
  expect_same_state(one, seven);
  EXPECT_NE(one.x, start.x);
  track(s, seven, 7, 0, 7);
  expect_same_state(seven, start);
}

TEST(Solenoid, ParticleOutsideTheBoreIsLostAtItsStep)
{
  const Solenoid s(1.0, 0.1, 0.01);
  Particle p = electron(0.0, 15.0, 0.0, 0.0);   // reaches x = 10 mm after 0.67 m
  track(s, p, 0, 10, 10);
  EXPECT_FALSE(p.is_valid());
  EXPECT_NEAR(p.S_lost, 0.7, 1e-12);
}

TEST(Solenoid, SpinOnTheAxisTurnsByOnePlusGTimesTheCyclotronAngle)
{
  // Along the field the BMT frequency is (1 + G) q B / (gamma m): over L the spin turns by
  // (1 + G) B L / (B rho), clockwise about +z for a positive charge.
  const Solenoid s(1.0, 2.0, 0.05);
  Particle p(0.0, 0.0, 0.0, 0.0, 0.0, 1000.0);
  p.mass = 938.272;
  p.Q = 1.0;
  p.anomalous_magnetic_moment = 1.792847;
  p.Sx = 1.0;
  track(s, p, 0, 5, 5);
  const double angle = (1.0 + 1.792847) * 2.0 * 1.0 / (1000.0 / 299.792458);
  EXPECT_NEAR(p.Sx, std::cos(angle), 1e-12);
  EXPECT_NEAR(p.Sy, -std::sin(angle), 1e-12);
  EXPECT_NEAR(p.Sz, 0.0, 1e-15);
}

TEST(EllipticIntegrals, CompleteIntegralsAgreeWithTheLegendreForms)
{
  for (const double k : {0.0, 1e-9, 0.1, 0.5, 0.9, 0.999})
    for (const double n : {0.0, 1e-12, 0.3, 0.95, 1.0 - 1e-9}) {
      const elliptic::Complete c = elliptic::complete(k, n);
      EXPECT_NEAR(c.K, elliptic::K(k), 1e-14 * c.K);
      EXPECT_NEAR(c.E, elliptic::E(k), 1e-14 * c.E);
      EXPECT_NEAR(c.Pi, elliptic::Pi(n, k), 1e-14 * c.Pi);
    }
  EXPECT_FALSE(std::isfinite(elliptic::complete(1.0, 0.5).K));   // the ring: no exception
  EXPECT_TRUE(std::isnan(elliptic::K(1.5)));
}

TEST(EllipticIntegrals, CompleteIntegralsNearTheRingAndTheSheet)
{
  // Points close to a sheet's end ring (k near 1) and to its radius (n near 1), against
  // values computed to 40 digits.
  struct Case {
    double k, n, K, E, Pi;
  };
  for (const Case c : {Case{1.0 - 1e-9, 0.0, 11.401353708904766175, 1.0000000109013533977, 11.401353708904766175},
                       Case{1.0 - 1e-9, 0.999, 11.401353708904766175, 1.0000000109013533977, 7256.6596343865016884},
                       Case{0.999999, 1.0 - 1e-9, 7.9474797735479670327, 1.0000074474777243921, 34632704.47445532002},
                       Case{1e-9, 1.0 - 1e-12, 1.5707963267948966196, 1.5707963267948966188, 1570813.7014415195754}}) {
    const elliptic::Complete e = elliptic::complete(c.k, c.n);
    EXPECT_NEAR(e.K, c.K, 1e-14 * c.K) << c.k << " " << c.n;
    EXPECT_NEAR(e.E, c.E, 1e-14 * c.E) << c.k << " " << c.n;
    EXPECT_NEAR(e.Pi, c.Pi, 1e-14 * c.Pi) << c.k << " " << c.n;
  }
}

TEST(Solenoid, CopyKeepsItsGeometryWhenTheOriginalChanges)
{
  Solenoid s(0.4, 1.0, 0.02);
  const double before = Bz(s, 15.0, 0.0, 380.0);
  const auto copy = s.clone();
  s.set_R(0.005);
  EXPECT_EQ(copy->get_field(15.0, 0.0, 380.0, 0.0).second[2], before);
  EXPECT_NE(Bz(s, 15.0, 0.0, 380.0), before);
}

// Boost's R_J never ends on a NaN: a NaN radius must give a NaN field, not a hang.
TEST(Solenoid, RadiiThatDescribeNoWindingAreRefused)
{
  EXPECT_TRUE(std::isnan(elliptic::complete(-std::numeric_limits<double>::quiet_NaN(), 0.2).Pi));
  EXPECT_TRUE(std::isnan(elliptic::complete(0.5, std::numeric_limits<double>::infinity()).Pi));
  for (const double R : {std::nan(""), -1e10, std::numeric_limits<double>::infinity()})
    EXPECT_THROW(Solenoid(1.0, 1.0, R, 0.02, 3), std::invalid_argument) << R;
  EXPECT_THROW(Solenoid(std::numeric_limits<double>::infinity(), 1.0, 0.01), std::invalid_argument);
  Solenoid s(1.0, 1.0, 0.01);
  s.set_R(-1e10);
  s.set_length(std::nan(""));
  EXPECT_EQ(s.get_inner_R(), 0.01);
  EXPECT_EQ(s.get_length(), 1.0);
}

TEST(Solenoid, FewerThanOneSheetIsOneSheet)
{
  const Solenoid none(1.0, 1.0, 0.01, 0.02, 0), one(1.0, 1.0, 0.015);   // one sheet at the mid radius
  EXPECT_DOUBLE_EQ(none.get_field_exact(5.0, 100.0).second, one.get_field_exact(5.0, 100.0).second);
}
