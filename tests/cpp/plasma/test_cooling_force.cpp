// The cooling-force tables: their grids, their values against the friction of a Maxwellian
// electron gas, their independence of the thread count, and the forms outside the grids.
// Built with fewer samples than the cooler's tables where the check allows it.
#include "plasma/CoolingForce.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using bunch_test::nan_;

bool same_table(const CoolingForce::Table &a, const CoolingForce::Table &b)
{
  return a.size1() == b.size1() && a.size2() == b.size2() &&
         std::memcmp(a.data(), b.data(), a.size1() * a.size2() * sizeof(StaticVector<2>)) == 0;
}

double node(const CoolingForce::Axis &a, size_t i) { return a.first + double(i) * a.step; }

} // namespace

TEST(CoolingForce, GridsFollowTheSpreadsAndOutsideThemTheFormsOfElectronsAtRest)
{
  CoolingForce f;
  testing::internal::CaptureStdout();
  f.init_cooling_force(1e-3, 1e-4, 500);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "info: pre-computing the cooling force... info: done!\n");
  const CoolingForce::Grid &u = f.get_grid_unmagnetized(), &m = f.get_grid_magnetized();
  EXPECT_EQ(u.v_perp.first, 0.0);
  EXPECT_EQ(u.v_perp.last, 0.01);
  EXPECT_NEAR(u.v_perp.step, 0.01 / 79, 1e-18);
  EXPECT_EQ(u.v_par.first, -0.01);
  EXPECT_NEAR(u.v_par.step, 0.02 / 159, 1e-18);
  EXPECT_EQ(m.v_perp.last, 0.001);
  EXPECT_EQ(m.v_par.first, -0.001);
  EXPECT_NEAR(m.v_par.step, 0.002 / 159, 1e-19);
  EXPECT_EQ(f.get_table_magnetized_large().size1(), 80u);
  EXPECT_EQ(f.get_table_magnetized_large().size2(), 160u);

  // At a node the table's own entry; beyond the grid 1/v^2 along v (1/(2 v^2) across B
  // for the magnetized large model).
  const StaticVector<2> entry = f.get_table_unmagnetized().elem(40, 100);
  EXPECT_EQ(f.cooling_force_unmagnetized(node(u.v_perp, 40), node(u.v_par, 100)), entry);
  EXPECT_EQ(f.cooling_force_unmagnetized(0.0, 0.05)[0], 0.0);
  EXPECT_DOUBLE_EQ(f.cooling_force_unmagnetized(0.0, 0.05)[1], 400.0);
  EXPECT_DOUBLE_EQ(f.cooling_force_unmagnetized(0.0, -0.05)[1], -400.0);
  EXPECT_DOUBLE_EQ(f.cooling_force_magnetized_intermediate(0.0, 0.05)[1], 400.0);
  EXPECT_DOUBLE_EQ(f.cooling_force_magnetized_large(0.05, 0.0)[0], 200.0);
  EXPECT_EQ(f.cooling_force_magnetized_large(0.05, 0.0)[1], 0.0);
  EXPECT_TRUE(std::isnan(f.cooling_force_unmagnetized(nan_, 0.001)[0]));
  EXPECT_TRUE(std::isnan(f.cooling_force_magnetized_large(0.0001, nan_)[1]));
  // On the last node, whatever the rounding of its index (never the zero beyond the mesh).
  const StaticVector<2> last = f.get_table_unmagnetized().elem(79, 159);
  EXPECT_NEAR(f.cooling_force_unmagnetized(u.v_perp.last, u.v_par.last)[0], last[0], 1e-9 * last[0]);
  EXPECT_NEAR(f.cooling_force_unmagnetized(u.v_perp.last, u.v_par.last)[1], last[1], 1e-9 * last[1]);
}

TEST(CoolingForce, IsotropicTableIsTheChandrasekharFrictionOfAMaxwellian)
{
  // For sigma_perp = sigma_par = s the average of u/|u|^3 over the electrons is
  // v/|v|^3 [erf(x/sqrt2) - sqrt(2/pi) x exp(-x^2/2)], x = |v|/s (Gauss's law in velocity
  // space), away from v -> 0 where the close-encounter cut acts.  The kernel is singular,
  // so the sampling noise of 40000 electrons is a few per cent where v is near s; beyond
  // the sample (its 5 s cut) only the quasi-random points' discrepancy is left.
  const double s = 1e-3;
  CoolingForce f;
  testing::internal::CaptureStdout();
  f.init_cooling_force(s, s, 40000);
  testing::internal::GetCapturedStdout();
  const CoolingForce::Grid &g = f.get_grid_unmagnetized();
  double worst_near = 0.0, worst_far = 0.0;
  for (size_t i = 0; i < 80; ++i)
    for (size_t j = 0; j < 160; ++j) {
      const double vp = node(g.v_perp, i), vl = node(g.v_par, j), v = std::hypot(vp, vl), x = v / s;
      if (x < 1.0)
        continue;
      const double G = std::erf(x / std::sqrt(2.0)) - std::sqrt(2.0 / M_PI) * x * std::exp(-x * x / 2);
      const StaticVector<2> F = f.get_table_unmagnetized().elem(i, j);
      const double expected_perp = vp / (v * v * v) * G, expected_par = vl / (v * v * v) * G;
      const double scale = G / (v * v);
      double &worst = x < 5.0 ? worst_near : worst_far;
      worst = std::max({worst, std::fabs(F[0] - expected_perp) / scale, std::fabs(F[1] - expected_par) / scale});
    }
  EXPECT_LT(worst_near, 0.04);
  EXPECT_LT(worst_far, 1e-3);
}

TEST(CoolingForce, TablesAreTheSameBitsForAnyThreadCount)
{
  CoolingForce one, all, again;
  testing::internal::CaptureStdout();
  {
    test_support::ThreadCount threads(1);
    one.init_cooling_force(3e-4, 2e-5, 3000);
  }
  {
    test_support::ThreadCount threads(HLV::max_number_of_threads);
    all.init_cooling_force(3e-4, 2e-5, 3000);
    again.init_cooling_force(3e-4, 2e-5, 3000);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(same_table(one.get_table_unmagnetized(), all.get_table_unmagnetized()));
  EXPECT_TRUE(same_table(one.get_table_magnetized_intermediate(), all.get_table_magnetized_intermediate()));
  EXPECT_TRUE(same_table(one.get_table_magnetized_large(), all.get_table_magnetized_large()));
  EXPECT_TRUE(same_table(all.get_table_magnetized_large(), again.get_table_magnetized_large()));
}

TEST(CoolingForce, MagnetizedTablesDependOnTheTransverseSpreadOnlyThroughTheCut)
{
  CoolingForce a, b;
  testing::internal::CaptureStdout();
  a.init_cooling_force(2e-4, 1e-4, 1000);
  b.init_cooling_force(5e-4, 1e-4, 1000);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(same_table(a.get_table_magnetized_intermediate(), b.get_table_magnetized_intermediate()));
  EXPECT_TRUE(same_table(a.get_table_magnetized_large(), b.get_table_magnetized_large()));
  EXPECT_FALSE(same_table(a.get_table_unmagnetized(), b.get_table_unmagnetized()));
}

TEST(CoolingForce, AnEntryThatKeepsNoSampleTakesTheFormOfElectronsAtRest)
{
  // One electron of velocity ve and a cut of 1e6: the entries next to ve keep no sample and
  // take the analytic form; the others are that electron's own kernel.
  using namespace cooling_force_kernels;
  const double vx = 2e-4, vy = 3e-4, vz = 1e-4;
  const Sample one{&vx, &vy, &vz, 1, 1e6};
  const double v_perp = 2e-4;
  double v_par[block_columns];
  for (size_t l = 0; l < block_columns; ++l)
    v_par[l] = vz + (double(l) - 16.0) * 1e-4;
  StaticVector<2> unmagnetized[block_columns], intermediate[block_columns], large[block_columns];
  unmagnetized_block(one, v_perp, v_par, unmagnetized);
  magnetized_block(one, v_perp, v_par, intermediate, large);
  for (size_t l = 0; l < block_columns; ++l) {
    const double ux = v_perp - vx, uy = -vy, uz = v_par[l] - vz, u = std::sqrt(ux * ux + uy * uy + uz * uz);
    const bool kept = std::max({std::fabs(ux), std::fabs(uy), std::fabs(uz)}) / (u * u * u) < 1e6;
    const StaticVector<2> expected = kept ? StaticVector<2>(ux / (u * u * u), uz / (u * u * u))
                                          : CoolingForce::coulomb_form(v_perp, v_par[l]);
    EXPECT_NEAR(unmagnetized[l][0], expected[0], 1e-12 * std::fabs(expected[0]) + 1e-300) << l;
    EXPECT_NEAR(unmagnetized[l][1], expected[1], 1e-12 * std::fabs(expected[1]) + 1e-300) << l;
    const double t = std::hypot(v_perp, uz);
    const bool kept_m = std::max(v_perp, std::fabs(uz)) / (t * t * t) < 1e6;
    const StaticVector<2> expected_m = kept_m ? StaticVector<2>(v_perp / (t * t * t), uz / (t * t * t))
                                              : CoolingForce::coulomb_form(v_perp, v_par[l]);
    EXPECT_NEAR(intermediate[l][0], expected_m[0], 1e-12 * std::fabs(expected_m[0])) << l;
    EXPECT_NEAR(intermediate[l][1], expected_m[1], 1e-12 * std::fabs(expected_m[1]) + 1e-300) << l;
    EXPECT_TRUE(std::isfinite(large[l][0]) && std::isfinite(large[l][1])) << l;
  }
  EXPECT_EQ(unmagnetized[16], CoolingForce::coulomb_form(v_perp, v_par[16]));   // |u| = vy: cut away
}
