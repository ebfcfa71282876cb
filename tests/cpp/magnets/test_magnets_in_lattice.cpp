// Magnets placed in a lattice: the maps through the lattice's loop, autophase of
// normalised magnets from the reference particle, and a FODO cell against its periodic
// solution.
#include "lattice/Lattice.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"

#include "magnet_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace magnet_test;

namespace {

Particle through(Lattice &lattice, const Particle &p)
{
  Bunch6d bunch;
  bunch.append(std::vector<Particle>{p});
  return lattice.track(bunch).get_particles()[0];
}

} // namespace

TEST(MagnetsInLattice, QuadrupoleClosedFormForAnyStepCount)
{
  for (int n : {1, 7}) {
    auto lattice = std::make_shared<Lattice>();
    auto q = std::make_shared<Quadrupole>(1.0, 1000.0, 1.0);
    q->set_nsteps(n);
    lattice->append(q);
    const Particle p = through(*lattice, proton(1, 0, 1, 0));
    EXPECT_NEAR(p.x, 0.5403023059, 1e-10) << n;
    EXPECT_NEAR(p.xp, -0.8414709848, 1e-10) << n;
    EXPECT_NEAR(p.y, 1.5430806348, 1e-10) << n;
    EXPECT_NEAR(p.yp, 1.1752011936, 1e-10) << n;
  }
}

// Normalised magnets take their strengths from the beam's reference particle: a bend
// waiting for its momentum keeps the reference on axis, and a quadrupole focuses with K1.
TEST(MagnetsInLattice, NormalisedMagnetsAreSetByTheReferenceParticle)
{
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<SBend>(1.0, 0.1, nan_));
  lattice->append(std::make_shared<Quadrupole>(1.0, nan_, 1.0));
  Bunch6d bunch;
  bunch.append(std::vector<Particle>{proton(0, 0, 0, 0, 1500.0), proton(1e-3, 0, 1e-3, 0, 1500.0)});
  const Bunch6d out = lattice->track(bunch);
  EXPECT_NEAR(out.get_particles()[0].x, 0.0, 1e-12);
  EXPECT_NEAR(out.get_particles()[0].xp, 0.0, 1e-12);
  auto quad = std::dynamic_pointer_cast<Quadrupole>((*lattice)[1]);
  ASSERT_TRUE(quad);
  EXPECT_NEAR(quad->get_strength(), 1500.0 * 1.0 * 1.0, 1e-9);
}

// Forward then backward through a chicane of four bends with edges: back to the start.
TEST(MagnetsInLattice, ChicaneForwardThenBackward)
{
  auto lattice = std::make_shared<Lattice>();
  for (double angle : {0.05, -0.05, -0.05, 0.05}) {
    auto b = std::make_shared<SBend>(0.5, angle, 1000.0, angle / 2, angle / 2);
    b->set_hgap(0.01);
    b->set_fint(0.5);
    b->set_nsteps(3);
    lattice->append(b);
  }
  const Particle in = proton(0.3, -0.2, 0.1, 0.4, 1003.0);
  const Particle out = through(*lattice, in);
  Bunch6d bunch;
  bunch.append(std::vector<Particle>{out});
  const Particle back = lattice->btrack(bunch).get_particles()[0];
  for (auto [a, b] : {std::pair{back.x, in.x}, {back.xp, in.xp}, {back.y, in.y}, {back.yp, in.yp}, {back.t, in.t}})
    EXPECT_NEAR(a, b, 1e-12);
}
