#include "matter/IncoherentSynchrotronRadiation.hh"

#include "core/Random.hh"
#include "lattice/Lattice.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

namespace {

constexpr double ME = 0.51099895;   // MeV

// A FODO ring of 20 cells (half QF, bend, QD, bend, half QF), every bend radiating: rho =
// 2 m, 101.6 degrees per cell, momentum compaction 0.0386, damping partition D = 0.05.
std::shared_ptr<Lattice> radiating_ring(double P0, double rho)
{
  const int cells = 20;
  const double angle = std::numbers::pi / cells, Lq = 0.1, K1 = 40.0;
  auto ring = std::make_shared<Lattice>();
  for (int c = 0; c < cells; ++c) {
    auto bend = std::make_shared<SBend>(rho * angle, angle, -P0);
    bend->set_cfx_nsteps(1);
    bend->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(true));
    ring->append(std::make_shared<Quadrupole>(Lq / 2, -P0, K1));
    ring->append(bend);
    ring->append(std::make_shared<Quadrupole>(Lq, -P0, -K1));
    ring->append(bend);
    ring->append(std::make_shared<Quadrupole>(Lq / 2, -P0, K1));
  }
  return ring;
}

// A thin cavity: each electron gains V sin(phi_s - omega (t - <t>)) [MeV] along z, its
// transverse momentum kept (the cavity's phase locked to the bunch's mean arrival time).
void accelerate(Bunch6d &bunch, double V, double phi_s, double omega)
{
  double t_mean = 0.0;
  for (const auto &p : bunch.get_particles())
    t_mean += p.t;
  t_mean /= double(bunch.size());
  for (auto &p : bunch.get_particles()) {
    const StaticVector<3> P = p.get_Px_Py_Pz();
    const double E = p.get_total_energy() + V * std::sin(phi_s - omega * (p.t - t_mean));
    const double Pz = std::sqrt(E * E - ME * ME - P[0] * P[0] - P[1] * P[1]);
    p.xp = 1000.0 * P[0] / Pz;
    p.yp = 1000.0 * P[1] / Pz;
    p.Pc = std::sqrt(E * E - ME * ME);
  }
}

} // namespace

// Electrons around a ring with radiation and RF settle to the relative energy spread
// sigma = sqrt(C_q gamma^2 / (J_e rho)), C_q = 3.832e-13 m, J_e = 2 (the effect's loss along
// S does not depend on an orbit's offset in the bends, so the ring's D = 0.05 does not
// enter; with it the spread would be 1.3 % lower).  The ring loses 1.5 % of the energy per
// turn: the spread settles within some 150 turns.
TEST(IncoherentSynchrotronRadiation, EquilibriumEnergySpreadOfARing)
{
  test_support::ThreadCount threads(1);
  HLV::rng_set_seed(2024);
  const double E0 = 7000.0, rho = 2.0, P0 = std::sqrt(E0 * E0 - ME * ME);
  auto ring = radiating_ring(P0, rho);
  const double C = 1000.0 * ring->get_length();                   // mm
  const double U0 = 8.8463e-5 * std::pow(E0 / 1000.0, 4) / rho * 1000.0;   // MeV per turn
  const double V = 2 * U0, phi_s = std::asin(U0 / V);
  const double Qs = 0.03, alpha = 0.0386;   // synchrotron tune, momentum compaction
  const double omega = std::pow(2 * std::numbers::pi * Qs, 2) * E0 / (V * std::cos(phi_s) * alpha * C);
  Bunch6d bunch;
  const int n = 500;
  for (int i = 0; i < n; ++i) {
    Particle p(0, 0, 0, 0, 0, P0);
    p.mass = ME, p.Q = -1, p.N = 1;
    p.set_id(i);   // 0: the reference particle, which loses the mean
    bunch.append({p});
  }
  double spread2 = 0.0, mean_energy = 0.0;
  int samples = 0;
  for (int turn = 0; turn < 400; ++turn) {
    bunch = ring->track(bunch);
    accelerate(bunch, V, phi_s, omega);
    if (turn < 150)
      continue;
    double s1 = 0.0, s2 = 0.0;
    for (const auto &p : bunch.get_particles()) {
      s1 += p.get_total_energy();
      s2 += p.get_total_energy() * p.get_total_energy();
    }
    const double mean = s1 / n;
    spread2 += (s2 / n - mean * mean) / (mean * mean);
    mean_energy += mean;
    ++samples;
  }
  ASSERT_EQ(bunch.size(), size_t(n));
  const double gamma = mean_energy / samples / ME;
  const double expected = std::sqrt(3.832e-13 * gamma * gamma / (2.0 * rho));
  EXPECT_NEAR(std::sqrt(spread2 / samples) / expected, 1.0, 0.04);
}
