#include "rf/BroadbandDielectricStructure.hh"
#include "rf/TW_Field.hh"

#include "rf_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <utility>

using namespace rf_test;

namespace {

constexpr double C = 299792458.0;

Mesh1d constant(double v, size_t n = 5)
{
  Mesh1d m(n);
  for (size_t k = 0; k < n; ++k) m.elem(k) = v;
  return m;
}

Mesh3d filled(double v)
{
  Mesh3d m(3, 3, 3);
  for (size_t i = 0; i < 27; ++i) m.data()[i] = v;
  return m;
}

} // namespace

// Constant profiles: the field starts at E0 = sqrt(2 pi f P (R/Q) / (c vg)) and falls as
// exp(-pi f z / (Q c vg)).
TEST(TW_Field, OnAxisMapOfConstantProfiles)
{
  const double P = 2e7, f = 3e9, Q = 1e4, RQ = 5e3, vg = 0.02, psi = 2 * M_PI / 3;
  TW_Field tw(P, constant(Q), constant(RQ), constant(vg), f, psi, 30);
  const double E0 = std::sqrt(2 * M_PI * f * P * RQ / (C * vg));
  const double L_cell = psi * C / (2 * M_PI * f);
  EXPECT_NEAR(tw.get_length(), 30 * L_cell, 1e-12);
  const auto &Ez = tw.get_Ez();
  const double h = tw.get_hz();
  for (const size_t m : {size_t(0), size_t(1000), Ez.size() - 1}) {
    const double z = m * h;
    EXPECT_NEAR(std::abs(Ez.elem(m)), E0 * std::exp(-M_PI * f * z / (Q * C * vg)), 1e-9 * E0);
  }
  TW_Field ramped(P, constant(Q), constant(RQ), constant(vg), f, psi, 30, 1.0);
  EXPECT_GT(ramped.get_length(), tw.get_length());
  EXPECT_EQ(std::abs(ramped.get_Ez().elem(0)), 0.0);
}

// A long flat pulse fills the structure: the table's last column is the steady state of
// the on-axis map; before the pulse the field is 0; elements that differ only in their
// place on the pulse share one table.
TEST(TW_Field, TableModeFillsToTheSteadyState)
{
  const double P = 2e7, f = 3e9, Q = 1e4, RQ = 5e3, vg = 0.02, psi = 2 * M_PI / 3, dt = 50.0;
  const Mesh1d pulse = constant(P, 200);
  TW_Field tw(pulse, dt, 0.0, constant(Q), constant(RQ), constant(vg), f, psi, 3);
  TW_Field later(pulse, dt, 123.0, constant(Q), constant(RQ), constant(vg), f, psi, 3);
  TW_Field other(constant(P / 2, 200), dt, 0.0, constant(Q), constant(RQ), constant(vg), f, psi, 3);
  EXPECT_EQ(tw.get_table(), later.get_table());
  EXPECT_NE(tw.get_table(), other.get_table());
  EXPECT_EQ(tw.get_nsteps(), 1);
  TW_Field steady(P, constant(Q), constant(RQ), constant(vg), f, psi, 3);
  EXPECT_NEAR(tw.get_length(), steady.get_length(), 1e-9);
  tw.set_t0(0.0);
  const double L = 1000 * tw.get_length();
  EXPECT_EQ(tw.get_field(0.0, 0.0, L / 2, -1e3).first[2], 0.0);
  const auto &A = *tw.get_table();
  const size_t last = A.size2() - 1;
  for (const double zf : {0.0, 0.5, 1.0}) {
    const double u = zf * (A.size1() - 1);
    const double expected = std::abs(steady.get_Ez()(zf * (steady.get_Ez().size() - 1)));
    EXPECT_NEAR(A(u, static_cast<double>(last)), expected, 0.01 * expected);
  }
  // On the axis no transverse field; off the axis the expansion adds one.
  const double t = last * dt;
  EXPECT_EQ(tw.get_field(0.0, 0.0, L / 3, t).first[0], 0.0);
  EXPECT_NE(tw.get_field(2.0, 0.0, L / 3, t).first[0], 0.0);
  const auto clone = std::static_pointer_cast<TW_Field>(tw.clone());
  EXPECT_EQ(clone->get_field(2.0, 1.0, L / 3, t).second[1], tw.get_field(2.0, 1.0, L / 3, t).second[1]);
  TW_Field none;
  EXPECT_EQ(none.get_field(0.0, 0.0, 0.0, 0.0).first[2], 0.0);
}

namespace {

// A three-cell 2 pi / 3 structure at 2.856 GHz of constant profiles, in both modes: the
// table mode driven by a flat pulse long enough to reach the steady state of the on-axis
// map; both with t0 = 0.
struct TwoModes {
  static constexpr double P = 2e7, f = 2.856e9, RQ = 5e3, vg = 0.02, psi = 2 * M_PI / 3, dt = 50.0;
  TW_Field axis, table;
  double length;        // mm
  double steady = 8e3;  // mm/c, well after the fill time
  explicit TwoModes(double Q)
    : axis(P, constant(Q), constant(RQ), constant(vg), f, psi, 3),
      table(constant(P, 200), dt, 0.0, constant(Q), constant(RQ), constant(vg), f, psi, 3), length(1000 * axis.get_length())
  {
    axis.set_t0(0.0);
    table.set_t0(0.0);
  }
};

} // namespace

// The synchronous wave travels at c in both modes: riding with it (z and t advanced alike,
// in mm and mm/c) keeps the phase of Ez; in the on-axis map the phase falls by
// omega / c per mm from node to node.
TEST(TW_Field, BothModesCarryAWaveAtTheSpeedOfLight)
{
  TwoModes tw(1e4);
  const double k = 2 * M_PI * TwoModes::f / (1000 * C);   // 1/mm
  const auto &Ez = tw.axis.get_Ez();
  const double h = 1000 * tw.axis.get_hz();
  for (size_t m = 0; m + 1 < Ez.size(); ++m)
    ASSERT_NEAR(std::arg(Ez.elem(m + 1) / Ez.elem(m)), -k * h, 1e-9) << m;
  for (const TW_Field *mode : {&tw.axis, &tw.table})
    for (const double z : {0.2 * tw.length, 0.45 * tw.length})
      for (const double ride : {13.0, 40.0}) {
        const double t = tw.steady;
        const auto here = mode->get_field_complex(0.0, 0.0, z, t).first[2];
        const auto there = mode->get_field_complex(0.0, 0.0, z + ride, t + ride).first[2];
        EXPECT_NEAR(std::arg(there / here), 0.0, 1e-6) << (mode == &tw.axis ? "on-axis map" : "table") << " z " << z;
      }
}

// Ez of a wave at c does not change with the radius, and its radial E and azimuthal c B
// cancel for a particle travelling with it; without losses both hold in both modes.
TEST(TW_Field, AWaveAtTheSpeedOfLightKeepsEzOffTheAxisInBothModes)
{
  TwoModes tw(1e12);
  for (const TW_Field *mode : {&tw.axis, &tw.table})
    for (const double z : {0.3 * tw.length, 0.5 * tw.length})
      for (const double r : {2.0, 5.0}) {
        const char *name = mode == &tw.axis ? "on-axis map" : "table";
        const double t = tw.steady + 17.0;
        const auto Ez0 = mode->get_field_complex(0.0, 0.0, z, t).first[2];
        const auto [E, B] = mode->get_field_complex(r, 0.0, z, t);
        EXPECT_NEAR(std::abs(E[2] / Ez0 - 1.0), 0.0, 1e-5) << name << " r " << r << ": " << std::abs(E[2] / Ez0);
        EXPECT_NEAR(std::abs(E[0] - C * B[1]) / std::abs(Ez0), 0.0, 1e-4) << name << " r " << r;
        EXPECT_GT(std::abs(E[0]) / std::abs(Ez0), 0.4 * r * 2 * M_PI * TwoModes::f / (1000 * C)) << name;
      }
}

// With losses the table mode, near its steady state, gives the on-axis map's field at the
// same point and time, phases included, on and off the axis.
TEST(TW_Field, TableModeMatchesTheOnAxisMapWithPhaseOnAndOffTheAxis)
{
  TwoModes tw(1e4);
  for (const double z : {0.2 * tw.length, 0.55 * tw.length, 0.9 * tw.length})
    for (const double t : {tw.steady, tw.steady + 31.0})
      for (const auto &[x, y] : {std::pair{0.0, 0.0}, std::pair{3.0, -4.0}}) {
        const auto [Ea, Ba] = tw.axis.get_field_complex(x, y, z, t);
        const auto [Et, Bt] = tw.table.get_field_complex(x, y, z, t);
        const double scale = std::abs(Ea[2]);
        EXPECT_NEAR(std::arg(Et[2] / Ea[2]), 0.0, 1e-4) << z << " " << t << " " << x;
        for (size_t m = 0; m < 3; ++m) {
          EXPECT_NEAR(std::abs(Et[m] - Ea[m]), 0.0, 0.01 * scale) << "E" << m << " at " << z << " " << t << " " << x;
          EXPECT_NEAR(std::abs(Bt[m] - Ba[m]) * C, 0.0, 0.01 * scale) << "B" << m << " at " << z << " " << t << " " << x;
        }
      }
}

// A group velocity that is not positive somewhere along the structure has no meaning
// (infinite fields, or a fill that runs backwards): both modes refuse it.
TEST(TW_Field, BothModesRefuseAGroupVelocityThatIsNotPositive)
{
  const double f = 2.856e9, psi = 2 * M_PI / 3;
  Mesh1d dip = constant(0.02);
  dip.elem(2) = -0.02;   // the spline through the nodes dips below zero
  for (const Mesh1d &vg : {constant(0.0), constant(-0.01), dip, constant(std::nan(""))}) {
    for (const bool table : {false, true}) {
      try {
        if (table)
          TW_Field(constant(2e7, 20), 50.0, 0.0, constant(1e4), constant(5e3), vg, f, psi, 3);
        else
          TW_Field(2e7, constant(1e4), constant(5e3), vg, f, psi, 3);
        ADD_FAILURE() << "accepted vg " << vg.elem(0) << ", " << vg.elem(2) << (table ? " in table mode" : "");
      } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "TW_Field: the group velocity must be positive along the structure");
      }
    }
  }
}

// A structure the field cannot be built for is refused by a message that names what is
// wrong: too few cells, too many, or a time step or cell length that is not positive.
TEST(TW_Field, RefusalsSayWhatIsWrong)
{
  const double f = 2.856e9, psi = 2 * M_PI / 3, nan = std::nan("");
  const char *too_many = "TW_Field: 1e+06 cells are too many: a structure has fewer than 10^6 cells (100 mesh "
                         "nodes each)";
  struct Case {
    bool table;
    double Ncells, dt, frequency;
    const char *message;
  };
  for (const Case c : {
         Case{false, 0.03, 50.0, f, "TW_Field: the structure needs at least 0.04 cells, not 0.03"},
         Case{false, nan, 50.0, f, "TW_Field: the structure needs at least 0.04 cells, not nan"},
         Case{false, 1e6, 50.0, f, too_many},
         Case{true, 0.005, 50.0, f, "TW_Field: the structure needs at least 0.01 cells, not 0.005"},
         Case{true, 1e6, 50.0, f, too_many},
         Case{true, 3, 0.0, f, "TW_Field: the time step of the input power must be positive, not 0"},
         Case{true, 3, 50.0, -f, "TW_Field: the cell length must be positive: a positive frequency and phase advance"},
       }) {
    try {
      if (c.table)
        TW_Field(constant(2e7, 20), c.dt, 0.0, constant(1e4), constant(5e3), constant(0.02), c.frequency, psi,
                 c.Ncells);
      else
        TW_Field(2e7, constant(1e4), constant(5e3), constant(0.02), c.frequency, psi, c.Ncells);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::invalid_argument &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(BroadbandDielectricStructure, SnapshotsInTimeAndSpace)
{
  BroadbandDielectricStructure d(0.0, 0.0, 0.001, 0.001, 0.001, 0.002, 10.0, 30.0, 3);
  EXPECT_EQ(d.get_dt(), 10.0);
  EXPECT_EQ(d.get_nsteps(), 2);
  d.set_field_n(0, filled(1), filled(0), filled(0), filled(0), filled(0), filled(0));
  d.set_field_n(1, filled(3), filled(0), filled(0), filled(0), filled(0), filled(0));
  d.set_field_n(2, filled(5), filled(0), filled(0), filled(0), filled(0), filled(2));
  EXPECT_DOUBLE_EQ(d.get_field(1.0, 1.0, 1.0, 15.0).first[0], 2.0);
  EXPECT_DOUBLE_EQ(d.get_field(1.0, 1.0, 1.0, 30.0).first[0], 5.0);
  EXPECT_DOUBLE_EQ(d.get_field(1.0, 1.0, 1.0, 30.0).second[2], 2.0);
  EXPECT_TRUE(std::isnan(d.get_field(1.0, 1.0, 1.0, 31.0).first[0]));   // inside, after the span
  EXPECT_EQ(d.get_field(1.0, 1.0, 5.0, 31.0).first[0], 0.0);            // outside the window
  d.set_P_actual(4.0);
  d.set_static_Efield(0.5, 0, 0);
  EXPECT_DOUBLE_EQ(d.get_field(1.0, 1.0, 1.0, 20.0).first[0], 6.5);
  LogCapture log;
  d.set_field_n(3, filled(1), filled(1), filled(1), filled(1), filled(1), filled(1));
  EXPECT_NE(log.text.str().find("resize(N)"), std::string::npos);
  EXPECT_THROW(d.set_field_n(0, filled(1), Mesh3d(2, 2, 2), filled(1), filled(1), filled(1), filled(1)),
               std::invalid_argument);
  d.set_length(5.0);
  EXPECT_NEAR(d.get_length(), 0.002, 1e-15);
  // One snapshot is static; none leaves the static fields everywhere.
  d.resize(1);
  EXPECT_DOUBLE_EQ(d.get_field(1.0, 1.0, 1.0, -1e9).first[0], 2 * 1.0 + 0.5);
  BroadbandDielectricStructure empty(0.0, 0.0, 0.001, 0.001, 0.001, 0.002, 10.0, 30.0, 0);
  empty.set_static_Bfield(0, 0, 0.3);
  EXPECT_EQ(empty.get_field(100.0, 0.0, -5.0, 1e9).second[2], 0.3);
}
