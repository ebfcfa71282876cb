#include "matter/IncoherentSynchrotronRadiation.hh"

#include "core/Random.hh"
#include "element/ConstantField.hh"
#include "element/TransportTable.hh"
#include "magnets/SBend.hh"
#include "support/test_support.hh"
#include "volume/Volume.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

using test_support::ThreadCount;

namespace {

constexpr double ME = 0.51099895;             // MeV
constexpr double RE = 2.8179403262e-15;       // m, classical electron radius
constexpr double LAMBDA_C = 3.8615926796e-13; // m, reduced Compton wavelength of the electron
constexpr double HBARC = 197.3269804e-15;     // MeV m
constexpr double P_ST = 0.9237604307034013;   // 8 / (5 sqrt 3)

double momentum(double E) { return std::sqrt(E * E - ME * ME); }
// The field [T] that bends an electron of energy E [MeV] on a radius rho [m].
double field_for(double E, double rho) { return momentum(E) / (299.792458 * rho); }

Particle electron(double E, int id = 1)
{
  Particle p(0, 0, 0, 0, 0, momentum(E));
  p.mass = ME;
  p.Q = -1;
  p.N = 1;
  p.set_id(id);
  return p;
}

// A uniform dipole field B along y of length L carrying `effect`; returns the attached clone.
std::shared_ptr<IncoherentSynchrotronRadiation> in_dipole(std::shared_ptr<ConstantField> &e, double L, double B,
                                                          bool stochastic = false, bool photons = false)
{
  e = std::make_shared<ConstantField>(L);
  e->set_static_Bfield(0, B, 0);
  e->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(stochastic, photons));
  return std::dynamic_pointer_cast<IncoherentSynchrotronRadiation>(e->get_collective_effects().front());
}

double energy(const Particle &p) { return p.get_total_energy(); }

// c tau_ST [m] of an electron of energy E [MeV] on a radius rho [m]: 1/tau_ST =
// (5 sqrt 3 / 8) r_e lambda_C c gamma^5 / rho^3.
double sokolov_ternov_length(double E, double rho)
{
  return 8.0 / (5.0 * std::sqrt(3.0)) * std::pow(rho, 3) / (RE * LAMBDA_C * std::pow(E / ME, 5));
}

} // namespace

// U0 = C_gamma E^4 / rho, C_gamma = 4 pi r_e / (3 (m c^2)^3) = 8.8463e-5 m/GeV^3: the mean
// force on a reference electron, integrated over a ring of sector bends.
TEST(IncoherentSynchrotronRadiation, LossPerTurnOfARingOfDipoles)
{
  const int bends = 16, pieces = 8;
  for (const auto &[E_GeV, rho] : std::vector<std::pair<double, double>>{{0.5, 2.0}, {3.0, 10.0}, {45.0, 3000.0}}) {
    const double E = 1000.0 * E_GeV, L = 2 * std::numbers::pi * rho / bends;
    auto bend = std::make_shared<SBend>(L, 2 * std::numbers::pi / bends, -momentum(E));
    bend->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>());
    auto &effect = *bend->get_collective_effects().front();
    Bunch6d reference;
    reference.append({electron(E)});
    double loss = 0.0;   // MeV over one bend, at the middles of its pieces
    for (int k = 0; k < pieces; ++k) {
      MatrixNd F;
      const double dS_mm = 1000.0 * L / pieces;
      effect.compute_force(F, reference, (k + 0.5) * dS_mm, dS_mm, ParticleSelector());
      loss -= F(0, 2) * L / pieces;
    }
    const double U0 = 8.8463e-5 * std::pow(E_GeV, 4) / rho * 1000.0;
    EXPECT_NEAR(bends * loss / U0, 1.0, 1e-4) << E_GeV << " GeV, rho " << rho;
  }
}

// The energy variance of electrons in a uniform field grows at
// (55 / (24 sqrt 3)) r_e hbar c m c^2 gamma^7 / rho^3 per metre however many effect steps
// the element takes: 40 photons are expected per electron, drawn whole in one step, one by
// one in 10 or 100.  The mean loss is the deterministic one.
TEST(IncoherentSynchrotronRadiation, QuantumExcitationDoesNotDependOnTheSteps)
{
  const double E = 40000.0, rho = 100.0, L = 5.0;
  const double gamma = E / ME;
  const double rate = 55 / (24 * std::sqrt(3.0)) * RE * HBARC * ME * std::pow(gamma, 7) / std::pow(rho, 3);
  const size_t n = 20000;
  std::shared_ptr<ConstantField> e;
  in_dipole(e, L, field_for(E, rho));
  e->set_cfx_nsteps(1);
  Beam deterministic{Bunch6d()};
  deterministic[0].append({electron(E)});
  e->track_beam(deterministic);
  const double mean_loss = E - energy(deterministic[0].get_particle(0));
  HLV::rng_set_seed(11);
  for (const int steps : {1, 10, 100}) {
    in_dipole(e, L, field_for(E, rho), true);
    e->set_cfx_nsteps(steps);
    Beam beam{Bunch6d()};
    for (size_t i = 0; i < n; ++i)
      beam[0].append({electron(E, int(i) + 1)});
    e->track_beam(beam);
    double s1 = 0.0, s2 = 0.0;
    for (const auto &p : beam[0].get_particles()) {
      s1 += E - energy(p);
      s2 += (E - energy(p)) * (E - energy(p));
    }
    const double mean = s1 / n, variance = s2 / n - mean * mean;
    EXPECT_NEAR(variance / L / rate, 1.0, 0.05) << steps << " steps";
    EXPECT_NEAR(mean / mean_loss, 1.0, 5 * std::sqrt(variance / n) / mean_loss) << steps << " steps";
  }
}

// What the electrons lose, the photons carry: energy is conserved through a run with
// photon output, one photon per radiating electron and kick, along the electron; the
// particle of id 0 loses exactly the mean in the stochastic mode.
TEST(IncoherentSynchrotronRadiation, PhotonsCarryTheLostEnergy)
{
  const double E = 20000.0, rho = 50.0;
  for (const bool stochastic : {false, true}) {
    std::shared_ptr<ConstantField> e;
    in_dipole(e, 2.0, field_for(E, rho), stochastic, true);
    e->set_cfx_nsteps(4);
    Beam beam{Bunch6d()};
    for (int i = 0; i < 50; ++i)
      beam[0].append({electron(E, i)});
    e->track_beam(beam);
    double total = 0.0;
    size_t electrons = 0, photons = 0;
    for (const auto &p : beam[0].get_particles()) {
      total += p.mass == 0.0 ? p.Pc : energy(p);
      if (p.mass == 0.0) {
        ++photons;
        EXPECT_GT(p.Pc, 0.0);
        EXPECT_EQ(p.Q, 0.0);
      } else {
        ++electrons;
      }
    }
    EXPECT_EQ(electrons, 50u);
    if (stochastic)
      EXPECT_LT(photons, 50u * 5);   // five kicks, some without a photon
    else
      EXPECT_EQ(photons, 50u * 5);
    EXPECT_NEAR(total / (50 * E), 1.0, 1e-8) << stochastic;
  }
}

TEST(IncoherentSynchrotronRadiation, StochasticModeDrawsAndAveragesToTheMean)
{
  std::shared_ptr<ConstantField> e1, e2;
  auto deterministic = in_dipole(e1, 1.0, field_for(5000.0, 20.0));
  auto stochastic = in_dipole(e2, 1.0, field_for(5000.0, 20.0), true);
  Bunch6d bunch;
  bunch.append({electron(5000.0, 0), electron(5000.0, 1)});
  MatrixNd mean_row;
  deterministic->compute_force(mean_row, bunch, 500.0, 1.0, ParticleSelector());
  ThreadCount threads(3);
  HLV::rng_set_seed(5);
  const uint64_t first = HLV::rng_get_value();
  HLV::rng_set_seed(5);
  MatrixNd F, again;
  deterministic->compute_force(F, bunch, 500.0, 1.0, ParticleSelector());
  deterministic->compute_force(again, bunch, 500.0, 1.0, ParticleSelector());
  EXPECT_EQ(F, again);
  EXPECT_EQ(HLV::rng_get_value(), first);   // no draw without the stochastic mode
  HLV::rng_set_seed(5);
  for (int k = 0; k < 3; ++k)
    HLV::rng_get_value();
  const uint64_t fourth = HLV::rng_get_value();
  HLV::rng_set_seed(5);
  double sum = 0.0;
  const int calls = 100000;
  for (int k = 0; k < calls; ++k) {
    stochastic->compute_force(F, bunch, 500.0, 10.0, ParticleSelector());
    EXPECT_EQ(F.row(0), mean_row.row(0));   // id 0: the mean
    sum += F(1, 2);
    if (k == 0) {
      EXPECT_EQ(HLV::rng_get_value(), fourth);   // one seed per thread
    }
  }
  // About 0.05 photons per call: the mean of 10^5 calls within 5 standard errors.
  const double lambda = 5.0 / (2 * std::sqrt(3.0)) / 137.035999 * (5000.0 / ME) * 0.01 / 20.0;
  EXPECT_NEAR(sum / calls / mean_row(1, 2), 1.0, 5 * std::sqrt((11.0 / 27.0) / (lambda * calls)) / 0.3079);
}

// Rows of the particles the effect does not treat, and of a particle at rest, are zero;
// nothing is radiated in a region without field; a NaN field gives a NaN row.
TEST(IncoherentSynchrotronRadiation, RowsOfParticlesWithoutRadiation)
{
  std::shared_ptr<ConstantField> e;
  auto effect = in_dipole(e, 1.0, 1.0, false, true);
  Particle neutral = electron(100.0), massless = electron(100.0), lost = electron(100.0),
           at_rest = electron(100.0);
  neutral.Q = 0.0;
  massless.mass = 0.0;
  lost.lost_at(0.0);
  at_rest.Pc = 0.0;
  Bunch6d bunch;
  bunch.append({neutral, massless, lost, at_rest, electron(100.0)});
  MatrixNd F;
  const Bunch6d photons = effect->compute_force(F, bunch, 500.0, 10.0, ParticleSelector());
  ASSERT_EQ(F.rows(), 5);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(F.row(i).norm(), 0.0) << i;
  EXPECT_LT(F(4, 2), 0.0);
  EXPECT_EQ(photons.size(), 1u);
  // Beyond the field (z = 2 m): no loss, no photon.
  const Bunch6d none = effect->compute_force(F, bunch, 2000.0, 10.0, ParticleSelector());
  EXPECT_EQ(F.row(4).norm(), 0.0);
  EXPECT_EQ(none.size(), 0u);
  // An empty bunch.
  EXPECT_EQ(effect->compute_force(F, Bunch6d(), 0.0, 1.0, ParticleSelector()).size(), 0u);
  EXPECT_EQ(F.rows(), 0);
  EXPECT_EQ(F.cols(), 3);
}

TEST(IncoherentSynchrotronRadiation, WithoutItsElementItThrows)
{
  IncoherentSynchrotronRadiation unattached;
  Bunch6d bunch;
  bunch.append({electron(100.0)});
  MatrixNd F;
  try {
    unattached.compute_force(F, bunch, 0.0, 1.0, ParticleSelector());
    FAIL();
  } catch (const std::logic_error &e) {
    EXPECT_STREQ(e.what(), "the element associated with this collective effect no longer exists");
  }
}

// Larmor's power of a linear acceleration, (2/3) r_e f^2 / (m c^2) [MeV/m], depends on the
// force alone, not on the energy (the transverse form would fall as 1/gamma^2).
TEST(IncoherentSynchrotronRadiation, LarmorPowerOfALinearAcceleration)
{
  const double Ez = 1e9;   // V/m: f = 1000 MeV/m on a unit charge
  auto e = std::make_shared<ConstantField>(1.0);
  e->set_static_Efield(0, 0, Ez);
  e->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>());
  auto &effect = *e->get_collective_effects().front();
  for (const double E : {5.0, 5000.0}) {
    Bunch6d bunch;
    bunch.append({electron(E)});
    MatrixNd F;
    effect.compute_force(F, bunch, 500.0, 1.0, ParticleSelector());
    const double beta = momentum(E) / E;
    const double larmor = 2.0 / 3.0 * RE * 1000.0 * 1000.0 / ME;   // MeV/m
    EXPECT_NEAR(-F(0, 2) * beta / larmor, 1.0, 1e-9) << E;
  }
}

// The spin of an electron in a field along +y relaxes towards -8/(5 sqrt 3) along y with the
// Sokolov-Ternov time; its part across
// decays with 2 tau.  A positron polarizes the other way.  compute_force leaves the spins
// of its (read-only) bunch alone; after_kick turns them.
TEST(IncoherentSynchrotronRadiation, SokolovTernovBuildUp)
{
  const double E = 50000.0, rho = 10.0;
  const double c_tau = sokolov_ternov_length(E, rho);
  std::shared_ptr<ConstantField> e;
  auto effect = in_dipole(e, 1.0, field_for(E, rho));
  for (const double Q : {-1.0, 1.0}) {
    Particle p = electron(E);
    p.Q = Q;
    p.anomalous_magnetic_moment = 0.00115965218;
    p.Sx = 1.0;
    Bunch6d bunch;
    bunch.append({p});
    MatrixNd F;
    effect->compute_force(F, bunch, 500.0, 1.0, ParticleSelector());
    EXPECT_EQ(bunch.get_particle(0).Sx, 1.0);
    const double dS_mm = 0.01 * c_tau * 1000.0;   // x = 0.01 per call
    for (int k = 0; k < 300; ++k)
      effect->after_kick(bunch, 500.0, dS_mm, ParticleSelector());
    const Particle &q = bunch.get_particle(0);
    const double x = 3.0;
    EXPECT_NEAR(q.Sy, Q * P_ST * (1.0 - std::exp(-x)), 2e-4) << Q;
    EXPECT_NEAR(q.Sx, std::exp(-x / 2), 2e-4) << Q;
    EXPECT_EQ(q.Sz, 0.0);
  }
}

// A volume that carries the radiation turns the spins after every effect kick; one that
// does not leaves them.  Over 1 m of field the build-up is x = 1 m / (c tau_ST).
TEST(IncoherentSynchrotronRadiation, VolumePolarizesWhenItCarriesTheRadiation)
{
  const double E = 10000.0, rho = 10.0;
  const double c_tau = sokolov_ternov_length(E, rho);
  for (const bool radiates : {false, true}) {
    auto volume = std::make_shared<Volume>();
    auto dipole = std::make_shared<ConstantField>(1.0);
    dipole->set_static_Bfield(0, field_for(E, rho), 0);
    volume->add(dipole, 0, 0, 0);
    volume->set_s0(0, 0, -0.001);
    volume->set_s1(0, 0, 1.0);
    volume->dt_mm = 10.0;
    volume->cfx_dt_mm = 10.0;
    if (radiates)
      volume->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>());
    ParticleT p;
    p.mass = ME;
    p.Q = -1;
    p.N = 1;
    p.Pz = momentum(E);
    p.anomalous_magnetic_moment = 0.00115965218;
    Bunch6dT bunch;
    bunch.append({p});
    volume->track(bunch);
    const auto &out = volume->get_beam_at_s1();
    ASSERT_EQ(out[0].size(), 1u);
    const double Sy = out[0].get_particle(0).Sy;
    if (radiates)
      EXPECT_NEAR(Sy / (-P_ST * (1.0 - std::exp(-1.0 / c_tau))), 1.0, 0.02);
    else
      EXPECT_EQ(Sy, 0.0);
  }
}
