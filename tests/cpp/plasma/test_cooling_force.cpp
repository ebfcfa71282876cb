// The cooling-force tables: their grids, their values against the friction of a Maxwellian
// electron gas, their independence of the thread count, and the forms outside the grids.
// Built with fewer samples than the cooler's tables where the check allows it.
#include "core/Constants.hh"
#include "plasma/CoolingForce.hh"
#include "support/test_support.hh"

#include <gsl/gsl_integration.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace {

using bunch_test::nan_;

bool same_table(const CoolingForce::Table &a, const CoolingForce::Table &b)
{
  return a.size1() == b.size1() && a.size2() == b.size2() &&
         std::memcmp(a.data(), b.data(), a.size1() * a.size2() * sizeof(StaticVector<2>)) == 0;
}

// The average of u/|u|^3 along the axis, F_par(0, v), over electrons with Gaussian
// velocities of spreads sigma_r (across) and sigma_l (along), without the table's cut.  The
// average over the transverse velocities is closed: for a relative velocity u along the
// axis, with x = |u|/(sqrt2 sigma_r),
//   < u/(r^2 + u^2)^(3/2) > = sign(u)/sigma_r^2 (1 - sqrt(pi) x exp(x^2) erfc(x));
// the longitudinal one is done by adaptive quadrature, split where u changes sign.
double gaussian_average_along_axis(double v, double sigma_r, double sigma_l)
{
  const auto across = [sigma_r](double u) {
    const double x = std::fabs(u) / (std::sqrt(2.0) * sigma_r);
    const double erfcx = std::exp(x * x) * std::erfc(x);
    return std::copysign(1.0, u) / (sigma_r * sigma_r) * (1.0 - std::sqrt(M_PI) * x * erfcx);
  };
  std::function<double(double)> integrand = [&](double vz) {
    return std::exp(-vz * vz / (2.0 * sigma_l * sigma_l)) / (std::sqrt(2.0 * M_PI) * sigma_l) * across(v - vz);
  };
  gsl_function f{[](double vz, void *p) { return (*static_cast<std::function<double(double)> *>(p))(vz); },
                 &integrand};
  gsl_integration_workspace *w = gsl_integration_workspace_alloc(1000);
  const double lo = -9.0 * sigma_l, hi = 9.0 * sigma_l;
  const double cuts[3] = {lo, std::clamp(v, lo, hi), hi};
  double total = 0.0;
  for (int k = 0; k < 2; ++k) {
    double part = 0.0, error = 0.0;
    if (cuts[k + 1] > cuts[k])
      gsl_integration_qags(&f, cuts[k], cuts[k + 1], 0.0, 1e-10, 1000, w, &part, &error);
    total += part;
  }
  gsl_integration_workspace_free(w);
  return total;
}

} // namespace

TEST(CoolingForce, GridsFollowTheSpreadsAndOutsideThemTheFormsOfElectronsAtRest)
{
  CoolingForce f;
  testing::internal::CaptureStdout();
  f.init_cooling_force(1e-3, 1e-4, 500);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "info: pre-computing the cooling force... info: done!\n");
  const CoolingForce::Grid &u = f.get_grid_unmagnetized(), &m = f.get_grid_magnetized();
  EXPECT_EQ(u.v_perp.node(0), 0.0);
  EXPECT_EQ(u.v_perp.node(79), 0.01);
  EXPECT_EQ(u.v_par.node(0), -0.01);
  EXPECT_EQ(u.v_par.node(159), 0.01);
  // Each unmagnetized axis is fine on the scale of its own spread near 0 (a tenth of it at
  // most) and of a fixed relative spacing far out.
  EXPECT_LT(u.v_perp.node(1), 0.1e-3);
  EXPECT_LT(u.v_par.node(80) - u.v_par.node(79), 0.1e-4);
  EXPECT_EQ(u.v_par.node(79), -u.v_par.node(80));
  EXPECT_NEAR(u.v_par.node(159) / u.v_par.node(158) - 1.0, u.v_par.step, 0.01);
  EXPECT_EQ(m.v_perp.node(79), 0.001);
  EXPECT_EQ(m.v_par.node(0), -0.001);
  EXPECT_NEAR(m.v_perp.node(1), 0.001 / 79, 1e-18);
  EXPECT_NEAR(m.v_par.node(1) - m.v_par.node(0), 0.002 / 159, 1e-18);
  EXPECT_EQ(f.get_table_magnetized_large().size1(), 80u);
  EXPECT_EQ(f.get_table_magnetized_large().size2(), 160u);

  // At a node the table's own entry; beyond the grid 1/v^2 along v (1/(2 v^2) across B
  // for the magnetized large model).
  const StaticVector<2> entry = f.get_table_unmagnetized().elem(40, 100);
  const StaticVector<2> at_node = f.cooling_force_unmagnetized(u.v_perp.node(40), u.v_par.node(100));
  EXPECT_NEAR(at_node[0], entry[0], 1e-12 * std::fabs(entry[0]));
  EXPECT_NEAR(at_node[1], entry[1], 1e-12 * std::fabs(entry[1]));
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
  // space): at the nodes to rounding, and half-way between them, in both directions, to
  // the interpolation's error.
  const double s = 1e-3;
  CoolingForce f;
  testing::internal::CaptureStdout();
  f.init_cooling_force(s, s, 1000);
  testing::internal::GetCapturedStdout();
  const auto chandrasekhar = [s](double vp, double vl) {
    const double v = std::hypot(vp, vl), x = v / s;
    const double G = std::erf(x / std::sqrt(2.0)) - std::sqrt(2.0 / M_PI) * x * std::exp(-x * x / 2);
    return StaticVector<2>(vp / (v * v * v) * G, vl / (v * v * v) * G);
  };
  const CoolingForce::Grid &g = f.get_grid_unmagnetized();
  double worst_node = 0.0, worst_between = 0.0;
  for (size_t i = 0; i < 79; ++i)
    for (size_t j = 0; j < 159; ++j) {
      const double vp = g.v_perp.node(i), vl = g.v_par.node(j);
      const double vp_mid = 0.5 * (vp + g.v_perp.node(i + 1)), vl_mid = 0.5 * (vl + g.v_par.node(j + 1));
      const StaticVector<2> F = f.get_table_unmagnetized().elem(i, j), A = chandrasekhar(vp, vl);
      const StaticVector<2> F_mid = f.cooling_force_unmagnetized(vp_mid, vl_mid), A_mid = chandrasekhar(vp_mid, vl_mid);
      worst_node = std::max({worst_node, std::fabs(F[0] - A[0]) / norm(A), std::fabs(F[1] - A[1]) / norm(A)});
      worst_between = std::max(
          {worst_between, std::fabs(F_mid[0] - A_mid[0]) / norm(A_mid), std::fabs(F_mid[1] - A_mid[1]) / norm(A_mid)});
    }
  EXPECT_LT(worst_node, 1e-10);
  EXPECT_LT(worst_between, 0.01);
}

TEST(CoolingForce, UnmagnetizedTableFollowsTheGaussianAverageOfItsKernelEverywhereOnItsGrid)
{
  // The spreads of 0.04 eV across and 1.7e-4 eV along, 15 times narrower: the force
  // along the axis rises over sigma_par (like erf(v/(sqrt2 sigma_par))) and falls over
  // sigma_perp.  Read between the nodes from 0.1 sigma_par to the grid's edge, both ways.
  const double sigma_r = std::sqrt(0.04 / HLV::electronmass) / 1000.0;
  const double sigma_l = std::sqrt(1.7e-4 / HLV::electronmass) / 1000.0;
  CoolingForce f;
  testing::internal::CaptureStdout();
  f.init_cooling_force(sigma_r, sigma_l, 1000);   // the sample serves the magnetized tables only
  testing::internal::GetCapturedStdout();
  const double edge = f.get_grid_unmagnetized().v_par.last;
  double worst = 0.0, worst_v = 0.0;
  for (int k = 0; k <= 300; ++k) {
    const double v = 0.1 * sigma_l * std::pow(edge / (0.1 * sigma_l), k / 300.0);
    for (double signed_v : {v, -v}) {
      const double expected = gaussian_average_along_axis(signed_v, sigma_r, sigma_l);
      const double error = std::fabs(f.cooling_force_unmagnetized(0.0, signed_v)[1] / expected - 1.0);
      if (error > worst)
        worst = error, worst_v = signed_v;
    }
  }
  EXPECT_LT(worst, 0.02) << "at v_par = " << worst_v / sigma_l << " sigma_par";
}

TEST(CoolingForce, ForceAlongTheElectronsIsOddInTheirFrame)
{
  // Electrons whose velocities are symmetric along the axis pull an ion at rest among them
  // with no force along it, and with opposite forces at opposite velocities (the
  // transverse part is even).
  CoolingForce f;
  testing::internal::CaptureStdout();
  f.init_cooling_force(2.8e-4, 1.8e-5, 20000);
  testing::internal::GetCapturedStdout();
  using Model = StaticVector<2> (CoolingForce::*)(double, double) const;
  for (Model model : {&CoolingForce::cooling_force_unmagnetized, &CoolingForce::cooling_force_magnetized_intermediate,
                      &CoolingForce::cooling_force_magnetized_large}) {
    const double V = model == &CoolingForce::cooling_force_unmagnetized ? 2.8e-3 : 1.8e-4;
    for (double v_perp : {0.0, 0.013 * V, 0.31 * V}) {
      const StaticVector<2> at_rest = (f.*model)(v_perp, 0.0);
      const StaticVector<2> scale = (f.*model)(v_perp, 0.05 * V);
      EXPECT_LE(std::fabs(at_rest[1]), 1e-12 * std::fabs(scale[1])) << v_perp;
      for (double v_par : {1e-4 * V, 0.007 * V, 0.2 * V, 0.93 * V}) {
        const StaticVector<2> plus = (f.*model)(v_perp, v_par), minus = (f.*model)(v_perp, -v_par);
        EXPECT_NEAR(minus[1], -plus[1], 1e-12 * std::fabs(plus[1])) << v_perp << " " << v_par;
        EXPECT_NEAR(minus[0], plus[0], 1e-12 * std::fabs(plus[0])) << v_perp << " " << v_par;
      }
    }
  }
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
  // One electron of longitudinal velocity vz and a cut of 1e6: the entries next to vz keep
  // no sample and take the analytic form; the others are that electron's own kernel.
  using namespace cooling_force_kernels;
  const double vz = 1e-4;
  const Sample one{&vz, 1, 1e6};
  const double v_perp = 2e-4;
  double v_par[block_columns];
  for (size_t l = 0; l < block_columns; ++l)
    v_par[l] = vz + (double(l) - 16.0) * 1e-4;
  StaticVector<2> intermediate[block_columns], large[block_columns];
  magnetized_block(one, v_perp, v_par, intermediate, large);
  for (size_t l = 0; l < block_columns; ++l) {
    const double uz = v_par[l] - vz, t = std::hypot(v_perp, uz);
    const bool kept = std::max(v_perp, std::fabs(uz)) / (t * t * t) < 1e6;
    const StaticVector<2> expected = kept ? StaticVector<2>(v_perp / (t * t * t), uz / (t * t * t))
                                          : CoolingForce::coulomb_form(v_perp, v_par[l]);
    EXPECT_NEAR(intermediate[l][0], expected[0], 1e-12 * std::fabs(expected[0])) << l;
    EXPECT_NEAR(intermediate[l][1], expected[1], 1e-12 * std::fabs(expected[1]) + 1e-300) << l;
    const bool kept_large = std::fabs(v_perp * (v_perp * v_perp - uz * uz) / (2 * t * t * t * t * t)) < 1e6 &&
                            std::fabs(v_perp * v_perp * uz / (t * t * t * t * t)) < 1e6;
    if (!kept_large) {
      EXPECT_EQ(large[l], CoolingForce::magnetized_large_form(v_perp, v_par[l])) << l;
    }
    EXPECT_TRUE(std::isfinite(large[l][0]) && std::isfinite(large[l][1])) << l;
  }
  EXPECT_EQ(intermediate[16], CoolingForce::coulomb_form(v_perp, v_par[16]));   // |u| = v_perp: cut away
}
