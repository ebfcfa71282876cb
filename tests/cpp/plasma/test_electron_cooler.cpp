// The electron cooler: its friction force against the textbook limits (Budker's for an
// ion much faster than the electrons, Parkhomchuk's for a magnetized electron beam), the
// decay of an ion's momentum offset along the cooler, and its tracking rules.  The tables
// are built from fewer electron velocities than the cooler's own: a fifth for the physics
// (their noise stays below a per mille beyond a few spreads), fewer where only the rules
// are checked.
#include "core/RunFailure.hh"
#include "element/UniformFieldPush.hh"
#include "plasma/ElectronCooler.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using bunch_test::proton;

// CODATA values and the classical constants built from them (SI).
constexpr double eps0 = 8.8541878128e-12, e_charge = 1.602176634e-19, m_e_kg = 9.1093837015e-31;
constexpr double clight = 299792458.0;
constexpr double m_e = 0.51099895;   // MeV/c^2
// e^2/(4 pi eps0) in MeV mm.
const double kappa_e = e_charge * e_charge / (4 * M_PI * eps0) / (e_charge * 1e6) * 1000.0;

// The plasma angular frequency of a density n [1/m^3] as a wave number [1/mm].
double plasma_wave_number(double n) { return std::sqrt(n * e_charge * e_charge / (eps0 * m_e_kg)) / clight / 1000.0; }

// A proton moving with speed beta [c] at angle theta to z in the x-z plane, at (x, y) [mm].
Particle proton_at(double beta, double theta, double x = 0.0, double y = 0.0)
{
  Particle p = bunch_test::particle(x, 1000.0 * std::tan(theta), y, 0.0, 0.0, proton * beta / std::sqrt(1 - beta * beta));
  return p;
}

StaticVector<3> velocity_of(const Particle &p)
{
  const double beta = p.get_beta(), n = hypot3(p.xp, p.yp, 1000.0);
  return StaticVector<3>(p.xp, p.yp, 1000.0) * (beta / n);
}

constexpr size_t physics_samples = 20000, rule_samples = 1000;

// The cooler's force on p with the electrons of its plasma at rest there.
ElectronCooler::Force force_on(ElectronCooler &cooler, const Particle &p)
{
  cooler.compute_cooling_force(physics_samples);
  return cooler.cooling_force_on(p, cooler.get_state(p.x, p.y, 1.0), cooler.step_constants());
}

std::string captured_output(const std::function<void()> &f)
{
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

} // namespace

TEST(ElectronCooler, FastIonFeelsTheBudkerForceAgainstItsVelocity)
{
  // Electrons at rest, isotropic (sigma both ways), no field; the ion at 6 sigma:
  // F = -4 pi n kappa^2 L/(mu v^2) along -v, L = ln(b_max/b_min) with the dynamic screening
  // radius b_max = v/omega_p and the distance of closest approach b_min = kappa/(mu v^2).
  const double n = 1e14, T = 0.01;
  ElectronCooler cooler(1.0, 0.002, 0.002, n, 0.0);
  cooler.set_temperature(T, T);
  const double sigma = std::sqrt(T / m_e) / 1000.0, v = 6 * sigma;
  const double mu = proton * m_e / (proton + m_e);
  const double b_min = kappa_e / (mu * v * v), b_max = v / plasma_wave_number(n);
  const double expected = 4 * M_PI * n * kappa_e * kappa_e * std::log(b_max / b_min) / (mu * v * v) * 1e-6;
  for (const double theta : {0.0, 0.4, 1.1}) {
    const Particle p = proton_at(v, theta);
    const ElectronCooler::Force F = force_on(cooler, p);
    EXPECT_EQ(F.intermediate, StaticVector<3>());
    EXPECT_EQ(F.large, StaticVector<3>());
    const StaticVector<3> u = velocity_of(p) / v;
    EXPECT_NEAR(dot(F.total(), u) / expected, -1.0, 0.01) << theta;
    EXPECT_NEAR(norm(F.total() - u * dot(F.total(), u)), 0.0, 1e-3 * expected) << theta;
  }
}

TEST(ElectronCooler, FrictionAlwaysOpposesTheRelativeVelocity)
{
  // Electrons at rest with their own temperatures, with and without a guiding field:
  // F.v < 0 for slow and fast ions in every direction.
  ElectronCooler cooler(1.0, 0.01, 0.01, 1e14, 0.0);
  const double s_par = cooler.get_D_ele_l(), s_perp = cooler.get_D_ele_r();
  for (const double B : {0.0, 0.5}) {
    cooler.set_static_Bfield(0.0, 0.3 * B, B);
    for (const double v : {0.3 * s_par, 2 * s_par, 0.5 * s_perp, 3 * s_perp, 30 * s_perp})
      for (const double theta : {-1.3, -0.5, 0.0, 0.3, 0.8, 1.3}) {
        const Particle p = proton_at(v, theta);
        const StaticVector<3> F = force_on(cooler, p).total(), u = velocity_of(p);
        EXPECT_LT(dot(F, u), 0.0) << B << " " << v << " " << theta;
      }
  }
  // An ion co-moving with the electrons feels nothing.
  ElectronCooler moving(1.0, 0.01, 0.01, 1e14, 0.1);
  moving.set_static_Bfield(0, 0, 0.2);
  EXPECT_LT(norm(force_on(moving, proton_at(0.1, 0.0)).total()), 1e-30);
}

TEST(ElectronCooler, MagnetizedForceFollowsParkhomchuksFormulaWithinAFactorTwo)
{
  // A strongly magnetized electron beam at rest (1 T): for ion velocities between 2 and
  // 16 longitudinal spreads, at 45 to 90 degrees to the field, the force is within a
  // factor 2 of F = 4 n kappa^2/m_e ln((rho_max + rho_min + rho_L)/(rho_min + rho_L))
  // v/(v^2 + v_eff^2)^(3/2), with v_eff the longitudinal spread, rho_L the electrons'
  // Larmor radius, rho_min = kappa/(m_e (v^2 + v_eff^2)) and rho_max the beam radius.
  const double n = 1e14, B = 1.0, R = 10.0;   // mm
  ElectronCooler cooler(1.0, R / 1000.0, R / 1000.0, n, 0.0);
  cooler.set_static_Bfield(0.0, 0.0, B);
  const double v_eff = cooler.get_D_ele_l();
  const double rho_L = cooler.get_D_ele_r() / (B * 0.299792458 / m_e), rho_max = std::sqrt(M_PI) * R;
  for (const double x : {2.0, 4.0, 8.0, 16.0})
    for (const double theta : {0.8, 1.2, 1.5}) {
      const double v = x * v_eff, rho_min = kappa_e / (m_e * (v * v + v_eff * v_eff));
      const double L = std::log((rho_max + rho_min + rho_L) / (rho_min + rho_L));
      const double parkhomchuk = 4 * n * kappa_e * kappa_e / m_e * L * v / std::pow(v * v + v_eff * v_eff, 1.5) * 1e-6;
      const double ratio = norm(force_on(cooler, proton_at(v, theta)).total()) / parkhomchuk;
      EXPECT_GT(ratio, 0.5) << x << " " << theta;
      EXPECT_LT(ratio, 2.0) << x << " " << theta;
    }
}

TEST(ElectronCooler, SlightlyFastProtonInAGuidingFieldLosesMomentumBetweenTheAdiabaticAndLarmorRadii)
{
  // Electrons of 0.1 c in 1 T along their motion, spreads 15 times wider across than
  // along; a proton one longitudinal spread faster, along the field.  Over a short cooler
  // it loses dP = F L/beta, F = K_F [Lambda_u F_u + Lambda_i F_i] in the electrons' rest
  // frame (a force along a collinear boost is the same in both frames), K_F =
  // -4 pi n' kappa^2/mu, F_u and F_i the unmagnetized and magnetized-intermediate shapes
  // at the relative velocity v.  The electrons gyrate with omega = e B/(gamma_e m_e): the
  // collisions slower than their longitudinal motion over a gyration, beyond the adiabatic
  // radius b_A = sqrt(v^2 + sigma_par^2)/omega, are magnetized, up to their Larmor radius
  // r_L = sigma_perp/omega: Lambda_i = ln(1 + (r_L/b_A)^2)/2; the faster ones are free,
  // from b_min = kappa/(mu (sigma_tot^2/3 + v^2)): Lambda_u = ln(1 + (b_A/b_min)^2)/2.  The
  // largest radius (screening, transit, beam size) caps them: here the transit.
  const double n = 1e14, beta_e = 0.1, B = 1.0, L = 0.2, R = 10.0;   // m^-3, c, T, m, mm
  ElectronCooler cooler(L, R / 1000.0, R / 1000.0, n, beta_e);
  cooler.set_static_Bfield(0.0, 0.0, B);
  const double s_perp = cooler.get_D_ele_r(), s_par = cooler.get_D_ele_l();
  ASSERT_NEAR(s_perp / s_par, 15.3, 0.1);
  const double gamma_e = 1 / std::sqrt(1 - beta_e * beta_e), n_rest = n / gamma_e;
  const double v = s_par, beta = (beta_e + v) / (1 + beta_e * v), P0 = proton * beta / std::sqrt(1 - beta * beta);
  const double mu = proton * m_e / (proton + m_e), sigma_tot2 = 2 * s_perp * s_perp + s_par * s_par;
  const double T = m_e * 1e6 * sigma_tot2 / 3;   // eV
  const double debye = std::sqrt(eps0 * T / (n_rest * e_charge)) * 1000.0;   // mm
  const double b_max = std::min({debye * std::sqrt(1 + 3 * v * v / sigma_tot2), L * 1000.0 * v / (gamma_e * beta),
                                 std::sqrt(M_PI) * R});
  const double omega = e_charge * B / (gamma_e * m_e_kg) / clight / 1000.0;   // 1/mm
  const double b_A = std::min(b_max, std::hypot(v, s_par) / omega), r_L = std::min(b_max, s_perp / omega);
  const double b_min = kappa_e / (mu * (sigma_tot2 / 3 + v * v));
  ASSERT_TRUE(b_A < r_L && r_L < b_max);   // both logarithms count
  const double Lambda_u = 0.5 * std::log1p(b_A * b_A / (b_min * b_min)), Lambda_i = 0.5 * std::log1p(r_L * r_L / (b_A * b_A));
  Beam beam(bunch_test::bunch_of({bunch_test::particle(0, 0, 0, 0, 0, P0)}));
  captured_output([&] {
    cooler.compute_cooling_force(physics_samples);
    cooler.track_beam(beam);
  });
  const CoolingForce &shapes = *cooler.step_constants().tables;
  const double K_F = -4 * M_PI * n_rest * kappa_e * kappa_e / mu * 1e-6;   // MeV/m per c^-2
  const double F = K_F * (Lambda_u * shapes.cooling_force_unmagnetized(0.0, v)[1] +
                          Lambda_i * shapes.cooling_force_magnetized_intermediate(0.0, v)[1]);
  EXPECT_NEAR((beam.front().get_particles()[0].Pc - P0) / (F * L / beta), 1.0, 1e-3);
}

TEST(ElectronCooler, MomentumOffsetDecaysAtTheRateOfTheFriction)
{
  // A small proton bunch 4 spreads faster than the electrons (beta_e = 0.05) along a long
  // dense cooler: its momentum falls as dP/ds = F/beta, F = -4 pi n' kappa^2 L/(mu v'^2)
  // (the longitudinal force is the same in the electrons' rest frame, of density
  // n' = n/gamma_e), v' the relative velocity; integrated here by RK4, within 20 %.
  const double n = 5e18, beta_e = 0.05, length = 20.0;
  ElectronCooler cooler(length, 0.02, 0.02, n, beta_e);
  cooler.set_nsteps(40);
  const double sigma_tot = std::hypot(std::sqrt(2.0) * cooler.get_D_ele_r(), cooler.get_D_ele_l());
  const double gamma_e = 1 / std::sqrt(1 - beta_e * beta_e), n_rest = n / gamma_e;
  const double mu = proton * m_e / (proton + m_e);
  const auto beta_of = [](double P) { return P / std::hypot(proton, P); };
  const auto dP_ds = [&](double P) {   // MeV/c per m
    const double beta = beta_of(P), v = (beta - beta_e) / (1 - beta * beta_e);
    const double L = std::log(v / plasma_wave_number(n_rest) / (kappa_e / (mu * v * v)));
    return -4 * M_PI * n_rest * kappa_e * kappa_e * L / (mu * v * v) * 1e-6 / beta;
  };
  const double v0 = 4 * sigma_tot, beta0 = (beta_e + v0) / (1 + beta_e * v0);
  const double P0 = proton * beta0 / std::sqrt(1 - beta0 * beta0);
  double P = P0;
  for (int i = 0, N = 2000; i < N; ++i) {
    const double h = length / N, k1 = dP_ds(P), k2 = dP_ds(P + h / 2 * k1), k3 = dP_ds(P + h / 2 * k2),
                 k4 = dP_ds(P + h * k3);
    P += h / 6 * (k1 + 2 * k2 + 2 * k3 + k4);
  }
  const double P_match = proton * beta_e * gamma_e;
  ASSERT_GT((P0 - P) / (P0 - P_match), 0.1);   // a decay worth measuring
  Beam beam(bunch_test::bunch_of({bunch_test::particle(0, 0, 0, 0, 0, P0), bunch_test::particle(1, 0, -2, 0, 0, P0),
                                  bunch_test::particle(-3, 0, 1, 0, 0, P0)}));
  captured_output([&] {
    cooler.compute_cooling_force(physics_samples);
    cooler.track_beam(beam);
  });
  for (const Particle &p : beam.front().get_particles())
    EXPECT_NEAR((P0 - p.Pc) / (P0 - P), 1.0, 0.2);
}

TEST(ElectronCooler, StepsMeshesAndSharedTables)
{
  ElectronCooler cooler(2.0, 0.01, 0.01, 1e14, 0.1);
  EXPECT_EQ(cooler.get_nsteps(), 1);
  EXPECT_DOUBLE_EQ(cooler.get_temperature(), (2 * 0.04 + 1.7e-4) / 3);
  cooler.set_nsteps(20);
  EXPECT_EQ(cooler.get_nsteps(), 20);
  EXPECT_EQ(cooler.nz(), 20u);
  cooler.set_electron_mesh(8, 8, 50, 1e14, 0, 0, 0.1);
  EXPECT_EQ(cooler.get_nsteps(), 50);
  EXPECT_EQ(cooler.nx(), 8u);
  EXPECT_EQ(cooler.get_length(), 2.0);

  // The first tables of a pair of spreads are built once, for every cooler with them.
  cooler.set_temperature(0.03, 2e-4);
  EXPECT_EQ(captured_output([&] { cooler.compute_cooling_force(rule_samples); }),
            "info: pre-computing the cooling force... info: done!\n");
  ElectronCooler second(1.0, 0.01, 0.01, 1e14, 0.1);
  second.set_temperature(0.03, 2e-4);
  const auto clone = cooler.clone();
  Beam beam(bunch_test::bunch_of({bunch_test::particle(0, 0, 0, 0, 0, 100.0)}));
  EXPECT_EQ(captured_output([&] {
              second.compute_cooling_force();
              clone->track_beam(beam);
            }),
            "");
}

TEST(ElectronCooler, TrackingRules)
{
  // Outside the electron beam, where it is empty, and for a neutral particle only the
  // guiding field acts; an empty bunch and every bunch advance by L; backwards nothing
  // moves; the aperture and a particle brought to rest lose it at the middle of its step.
  const double L = 1.0;
  ElectronCooler cooler(L, 0.005, 0.005, 1e14, 0.1);
  cooler.set_nsteps(4);
  cooler.set_static_Bfield(0.0, 0.05, 0.1);
  Particle neutral = bunch_test::particle(1, 2, -1, 1, 0, 300.0);
  neutral.Q = 0.0;
  const Particle outside = bunch_test::particle(6.0, 1.0, 0.0, -1.0, 0.0, 300.0);
  Beam beam(bunch_test::bunch_of({neutral, outside}, 3.0));
  beam.push_back(Bunch6d());
  beam.back().S = 3.0;
  captured_output([&] {
    cooler.compute_cooling_force(rule_samples);
    cooler.track_beam(beam);
  });
  Particle drifted = neutral, helix = outside;
  drifted.drift(L);
  ASSERT_TRUE(move_particle_through_Bfield(helix, cooler.get_static_Bfield(), 1000.0 * L));
  const Particle &n_out = beam.front().get_particles()[0], &o_out = beam.front().get_particles()[1];
  EXPECT_NEAR(n_out.x, drifted.x, 1e-12);
  EXPECT_NEAR(n_out.t, drifted.t, 1e-9);
  EXPECT_NEAR(o_out.x, helix.x, 1e-5);
  EXPECT_NEAR(o_out.yp, helix.yp, 1e-5);
  EXPECT_NEAR(o_out.Pc, 300.0, 1e-9);
  EXPECT_EQ(beam[0].S, 3.0 + L);
  EXPECT_EQ(beam[1].S, 3.0 + L);

  const Beam before = beam;
  EXPECT_EQ(test_support::captured_errors([&] { EXPECT_TRUE(cooler.track_beam(beam, true).bunch6d_rows.empty()); }),
            "error: backtracking not implemented in ElectronCooler\n");
  EXPECT_EQ(beam[0].get_particles()[1].x, before[0].get_particles()[1].x);

  // Dense electrons stop a slow proton within the first step: it is lost there (at S =
  // L/8), after a bounded push; the aperture loses another at the middle of its step.
  ElectronCooler dense(L, 0.005, 0.005, 1e22, 0.0);
  dense.set_nsteps(4);
  dense.set_aperture(0.003, 0.003, "circular");
  Beam slow(bunch_test::bunch_of({proton_at(2e-3, 0.0), bunch_test::particle(2.5, 2.0, 0, 0, 0, 300.0)}));
  captured_output([&] { dense.track_beam(slow); });   // the tables of `cooler` above
  const Particle &stopped = slow.front().get_particles()[0], &scraped = slow.front().get_particles()[1];
  EXPECT_DOUBLE_EQ(stopped.S_lost, L / 8);
  EXPECT_FALSE(stopped.Pc < 0.0);
  EXPECT_DOUBLE_EQ(scraped.S_lost, 3 * L / 8);   // x reaches 3 mm in the second step
}

TEST(ElectronCooler, ANaNForceStopsTheRunWithItsMessage)
{
  // The setters refuse NaN electron states and charges; a finite charge whose coupling
  // squared overflows is taken, and gives the force NaN.
  ElectronCooler cooler(1.0, 0.005, 0.005, 1e14, 0.1);
  cooler.set_nsteps(3);
  cooler.set_Q(1e200);
  Beam beam(bunch_test::bunch_of({proton_at(0.1, 0.0, -1.0, -1.0)}));
  bool stopped = false;
  captured_output([&] { cooler.compute_cooling_force(rule_samples); });
  const std::string errors = test_support::captured_errors([&] {
    try {
      cooler.track_beam(beam);
    } catch (const HLV::RunFailure &e) {
      stopped = std::string(e.what()) == "Nan in Electron Coooling computation (ions) @ S = 0 mm";
    }
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(errors, "error: Nan in Electron Coooling computation (ions) @ S = 0 mm\n");
}
