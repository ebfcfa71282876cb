#include "rf/BroadbandDielectricStructure.hh"
#include "rf/TW_Field.hh"

#include "rf_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
