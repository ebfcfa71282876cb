/*
 * Checks the closed-form motion of a charged particle through uniform electric, magnetic and
 * combined fields against known solutions. Momenta are in MeV/c, lengths in mm, times in mm/c, E
 * in V/m and B in T. The ParticleT calls advance by a time, while the Particle overload advances
 * to a plane and returns whether it got there. Expected values come from formulas, from limits in
 * which the three routines must agree, and from running a step back.
 */
#include "element/UniformFieldPush.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

const double electron = 0.51099895;
const double proton = 938.27208816;

ParticleT particle(double mass, double Px, double Py, double Pz)
{
  ParticleT p;
  p.mass = mass;
  p.Q = 1.0;
  p.N = 1.0;
  p.Px = Px;
  p.Py = Py;
  p.Pz = Pz;
  return p;
}

TEST(UniformFieldPush, HelixTurnsHalfAround)
{
  ParticleT p = particle(electron, 1.0, 0.0, 0.0);
  // The time is half a period, pi E / (0.299792458 B), with E = hypot(0.511, 1) = 1.123 MeV. The
  // radius is 1 / 0.299792458 = 3.336 mm, and a positive charge moving along x in a field along z
  // bends towards -y, so it ends one diameter away at Y = -6.671.
  move_particle_through_Bfield(p, StaticVector<3>(0, 0, 1), 11.768127465570894);
  EXPECT_NEAR(p.Y, -6.671281903963042, 1e-9);
  EXPECT_NEAR(p.X, 0.0, 1e-9);
  EXPECT_NEAR(p.Px, -1.0, 1e-9);
  EXPECT_NEAR(p.Py, 0.0, 1e-9);
  EXPECT_NEAR(p.Pz, 0.0, 1e-9);
}

TEST(UniformFieldPush, FullTurnReturnsAndKeepsTheEnergy)
{
  ParticleT p = particle(electron, 1.0, 0.5, 0.3);
  const double E0 = p.get_total_energy();
  // The period grows with the total energy and does not depend on the direction, so the half turn
  // of the previous test is doubled and scaled by the ratio of the two energies.
  move_particle_through_Bfield(p, StaticVector<3>(0, 0, 1), 2.0 * 11.768127465570894 * std::hypot(electron, std::hypot(1.0, 0.5, 0.3)) / std::hypot(electron, 1.0));
  EXPECT_NEAR(p.get_total_energy(), E0, 1e-14);
  EXPECT_NEAR(p.Px, 1.0, 1e-9);
  EXPECT_NEAR(p.Py, 0.5, 1e-9);
  EXPECT_NEAR(p.X, 0.0, 1e-9);
  EXPECT_NEAR(p.Y, 0.0, 1e-9);
}

TEST(UniformFieldPush, ElectricFieldOnAParticleAtRest)
{
  ParticleT p = particle(proton, 0.0, 0.0, 0.0);
  const double dt = 1000.0;
  move_particle_through_Efield(p, StaticVector<3>(0, 0, 1e7), dt);
  // The force is 1e7 / 1e9 = 0.01 MeV/mm, so 1000 mm/c give 10 MeV/c.
  EXPECT_NEAR(p.Pz, 1e7 * dt / 1e9, 1e-12);
  const double E1 = std::hypot(proton, p.Pz);
  // The distance is the energy gained over the force: about 0.0533 MeV / 0.01 MeV/mm = 5.33 mm.
  EXPECT_NEAR(p.Z, (E1 - proton) / (1e7 / 1e9), 1e-9);
  EXPECT_EQ(p.Px, 0.0);
}

TEST(UniformFieldPush, ZeroFieldOrChargeDriftsAndAgesWithoutPrecession)
{
  for (int charged = 0; charged < 2; ++charged) {
    ParticleT p = particle(proton, 10.0, 0.0, 100.0);
    p.Q = charged;
    p.lifetime = 1e6;
    p.anomalous_magnetic_moment = 1.79;
    p.Sx = 1.0;
    const double E0 = p.get_total_energy();
    // The charged particle gets no field and the neutral one gets a field; both must drift.
    const StaticVector<3> field = charged ? StaticVector<3>() : StaticVector<3>(1e6, 0, 0);
    move_particle_through_EBfield(p, field, field * 1e-6, 50.0);
    EXPECT_DOUBLE_EQ(p.Z, 100.0 / E0 * 50.0);
    // The lifetime runs down by the proper time, which is the elapsed time multiplied by m / E.
    EXPECT_DOUBLE_EQ(p.lifetime, 1e6 - proton * 50.0 / E0);
    EXPECT_EQ(p.Sx, 1.0);
  }
}

TEST(UniformFieldPush, ZeroStepChangesNothing)
{
  ParticleT p = particle(proton, 10.0, -3.0, 100.0);
  p.anomalous_magnetic_moment = 1.79;
  p.Sy = 1.0;
  const ParticleT before = p;
  move_particle_through_Efield(p, StaticVector<3>(1e6, 2e6, 3e6), 0.0);
  move_particle_through_Bfield(p, StaticVector<3>(0.1, 0.2, 0.3), 0.0);
  move_particle_through_EBfield(p, StaticVector<3>(1e6, 2e6, 3e6), StaticVector<3>(0.1, 0.2, 0.3), 0.0);
  EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
}

TEST(UniformFieldPush, CombinedFieldMatchesItsLimits)
{
  const StaticVector<3> E(1e6, -2e6, 3e6), B(0.1, 0.2, -0.3);
  for (double eps : {1e-9, 1e-12}) {
    // The copies c and d are made before the magnetic moment and spin are set, so just a and b
    // carry them.
    ParticleT a = particle(proton, 10.0, -3.0, 100.0), b = a, c = a, d = a;
    a.anomalous_magnetic_moment = b.anomalous_magnetic_moment = 1.79;
    a.Sx = b.Sx = 1.0;
    // With one field scaled almost to nothing, the combined solution must pass smoothly into the
    // single-field one. Two scales are tried, since a formula that divides by the weak field would
    // lose digits as it shrinks.
    move_particle_through_EBfield(a, E, B * eps, 200.0);
    move_particle_through_Efield(b, E, 200.0);
    EXPECT_NEAR(a.X, b.X, 1e-6);
    EXPECT_NEAR(a.Pz, b.Pz, 1e-9);
    EXPECT_NEAR(a.Sz, b.Sz, 1e-9);
    move_particle_through_EBfield(c, E * eps, B, 200.0);
    move_particle_through_Bfield(d, B, 200.0);
    EXPECT_NEAR(c.Y, d.Y, 1e-6);
    EXPECT_NEAR(c.Px, d.Px, 1e-9);
  }
}

TEST(UniformFieldPush, CombinedFieldSpansTheAskedTimeAndRetraces)
{
  const StaticVector<3> E(1e7, -2e6, 3e6), B(0.5, 0.2, -0.3);
  ParticleT p = particle(electron, 1.0, -3.0, 2.0);
  p.lifetime = 1000.0;
  const ParticleT start = p;
  move_particle_through_EBfield(p, E, B, 37.0);
  // The propagator keeps the mass shell.
  EXPECT_NEAR(p.get_total_energy(), std::hypot(electron, p.get_Pc()), 1e-12);
  // The same step with a negative time must undo the first one, including the lifetime it used up.
  move_particle_through_EBfield(p, E, B, -37.0);
  EXPECT_NEAR(p.X, start.X, 1e-9);
  EXPECT_NEAR(p.Y, start.Y, 1e-9);
  EXPECT_NEAR(p.Z, start.Z, 1e-9);
  EXPECT_NEAR(p.Px, start.Px, 1e-9);
  EXPECT_NEAR(p.Pz, start.Pz, 1e-9);
  EXPECT_NEAR(p.lifetime, start.lifetime, 1e-9);
}

TEST(UniformFieldPush, ParticleFormReachesThePlaneOrReportsItCannot)
{
  Particle p(1.0, 2.0, -1.0, 0.5, 0.0, 100.0);
  p.mass = proton;
  p.Q = 1.0;
  ASSERT_TRUE(move_particle_through_Bfield(p, StaticVector<3>(0, 0, 2.0), 500.0));
  EXPECT_GT(p.Pc, 0.0);
  // A magnetic field does no work, so the momentum keeps its size.
  EXPECT_NEAR(p.Pc, 100.0, 1e-12);
  // Turned back well before the plane: unchanged, and the call says so.
  Particle q(0.0, 0.0, 0.0, 0.0, 0.0, 100.0);
  q.mass = proton;
  q.Q = 1.0;
  const Particle before = q;
  // At 100 MeV/c in 2 T the radius is about 167 mm, far short of the plane at 1000 mm.
  EXPECT_FALSE(move_particle_through_Bfield(q, StaticVector<3>(0, 2.0, 0), 1000.0));
  EXPECT_EQ(std::memcmp(&q, &before, sizeof q), 0);
}

} // namespace
