#include "matter/MultipoleKick.hh"

#include "element/TransportTable.hh"
#include "magnets/Drift.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

using namespace bunch_test;
using C = std::complex<double>;

namespace {

// A proton with beta = 0.5 along z: Pc = m beta gamma.
const double P_HALF = proton * 0.5 / std::sqrt(0.75);

MatrixNd rows(MultipoleKick &kick, const Bunch6d &bunch, const ParticleSelector &selector = ParticleSelector())
{
  MatrixNd F;
  kick.compute_force(F, bunch, 0.0, 1.0, selector);
  return F;
}

} // namespace

// Fx = -Q c beta_z By, Fy = Q c beta_z Bx [MeV/m] in the field By + i Bx = sum Bn z^n / n!.
TEST(MultipoleKick, ForceOfTheMultipoleField)
{
  const double k = 299.792458 * 0.5;   // c beta_z / 10^6 per T
  struct Case {
    std::vector<C> Bn;
    double x, y, Fx, Fy;
  };
  const std::vector<Case> cases{
    {{}, 1.0, 1.0, 0.0, 0.0},
    {{1.0}, 0.0, 0.0, -k, 0.0},                          // a dipole of 1 T
    {{0.0, 1.0}, 1.0, 0.0, -k * 1e-3, 0.0},              // 1 T/m at x = 1 mm
    {{0.0, 1.0}, 0.0, 1.0, 0.0, k * 1e-3},               // and at y = 1 mm
    {{0.0, C(0.0, 1.0)}, 1.0, 0.0, 0.0, k * 1e-3},       // skew: Bx at x = 1 mm
    {{0.0, 0.0, 2.0}, 10.0, 0.0, -k * 1e-4, 0.0},        // 2 T/m^2: By = 2 x^2 / 2
  };
  for (const auto &c : cases) {
    MultipoleKick kick(c.Bn);
    const MatrixNd F = rows(kick, bunch_of({particle(c.x, 0, c.y, 0, 0, P_HALF)}));
    EXPECT_NEAR(F(0, 0), c.Fx, 1e-12 * (1 + std::fabs(c.Fx))) << c.Bn.size() << " " << c.x << " " << c.y;
    EXPECT_NEAR(F(0, 1), c.Fy, 1e-12 * (1 + std::fabs(c.Fy)));
    EXPECT_EQ(F(0, 2), 0.0);
  }
}

// A gradient G applied over one step of length dS focuses as a thin lens of focal length
// B rho / (G dS): the element kicks half at each end of the drift (1/f - dS / (4 f^2)).
TEST(MultipoleKick, GradientOverAStepIsAThinLens)
{
  const double G = 2.0, dS = 0.1, P = 1000.0, x0 = 1.0;
  const double f = P / 299.792458 / (G * dS);   // m
  auto drift = std::make_shared<Drift>(dS);
  drift->set_cfx_nsteps(1);
  drift->add_collective_effect(std::make_shared<MultipoleKick>(std::vector<C>{0.0, G}));
  Beam beam{bunch_of({particle(x0, 0, 0, 0, 0, P)})};
  drift->track_beam(beam);
  const double xp = beam[0].get_particle(0).xp;   // mrad
  EXPECT_NEAR(xp / 1000.0 / (-x0 / 1000.0 * (1.0 / f - dS / (4 * f * f))), 1.0, 1e-6);
}

// A skew coefficient is the normal one turned by 45 degrees: its force at r is the normal
// force at r turned by +45 degrees, turned back by -45 degrees.
TEST(MultipoleKick, SkewCoefficientTurnsTheKickBy45Degrees)
{
  const double s = std::sqrt(0.5);
  MultipoleKick normal({0.0, 1.5}), skew({0.0, C(0.0, 1.5)});
  for (const auto &[x, y] : std::vector<std::pair<double, double>>{{1.0, 0.0}, {0.0, 2.0}, {-1.5, 0.7}}) {
    const MatrixNd Fs = rows(skew, bunch_of({particle(x, 0, y, 0, 0, P_HALF)}));
    const MatrixNd Fn = rows(normal, bunch_of({particle(s * (x - y), 0, s * (x + y), 0, 0, P_HALF)}));
    EXPECT_NEAR(Fs(0, 0), s * (Fn(0, 0) + Fn(0, 1)), 1e-15);
    EXPECT_NEAR(Fs(0, 1), s * (Fn(0, 1) - Fn(0, 0)), 1e-15);
  }
}

TEST(MultipoleKick, CoefficientsRoundTripAndCloneKeepsThem)
{
  const std::vector<C> Bn{C(1.0, 2.0), 0.5, C(0.0, -3.0), 7.0};
  MultipoleKick kick(Bn);
  auto copy = std::dynamic_pointer_cast<MultipoleKick>(kick.clone());
  for (const auto &got : {kick.get_Bn(), copy->get_Bn()}) {
    ASSERT_EQ(got.size(), Bn.size());
    for (size_t n = 0; n < Bn.size(); ++n)
      EXPECT_NEAR(std::abs(got[n] - Bn[n]), 0.0, 1e-15 * std::abs(Bn[n]));
  }
  kick.set_Bn({});
  EXPECT_TRUE(kick.get_Bn().empty());
}

// Unselected and neutral particles feel nothing (a neutral one even without a velocity);
// a particle moving backwards along S feels what it feels forwards.
TEST(MultipoleKick, RowsOfParticlesLeftOut)
{
  MultipoleKick kick({0.3, 2.0});
  Particle lost = particle(1, 0, 0, 0, 0, 100), neutral = particle(1, 0, 0, 0, 0, 0);
  lost.lost_at(0.0);
  neutral.Q = 0.0;
  neutral.mass = 0.0;
  const MatrixNd F = rows(kick, bunch_of({lost, neutral, particle(1, 2, 0, 0, 0, 100), particle(1, 2, 0, 0, 0, -100)}));
  EXPECT_EQ(F.row(0).norm(), 0.0);
  EXPECT_EQ(F.row(1).norm(), 0.0);
  EXPECT_GT(F.row(2).norm(), 0.0);
  EXPECT_EQ(F.row(2), F.row(3));
  MatrixNd empty = rows(kick, Bunch6d());
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.cols(), 3);
}
