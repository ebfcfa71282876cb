/*
 * Moves beams from the lab frame to an element frame and back, checking coordinates, arrival
 * times, spins and loss positions. Most cases share a bunch at S = 2 m that mixes alive, lost,
 * expired and spinning particles, since a placement treats them differently. A placement is set
 * with lengths in metres but its origin is held in millimetres, hence the factors of 1000 below.
 */
#include "element/Offset.hh"
#include "../lattice/lattice_test_support.hh"

#include <cmath>
#include <random>

using namespace lattice_test;
using bunch_test::particle;

namespace {

Beam mixed_beam()
{
  // Loss positions in the lab count from the start of the line, so 2.5 with the bunch at 2.0 means
  // lost 0.5 m into the element.
  Particle lost = particle(0.3, -2.0, 0.1, 1.0, 5.0, 1000.0);
  lost.S_lost = 2.5;
  Particle expired = particle(-0.2, 0.5, 0.4, -0.3, 1.0, 1000.0);
  expired.lifetime = 0.0;
  Particle spinning = particle(1.0, 3.0, -2.0, 4.0, 2.0, 1000.0);
  spinning.anomalous_magnetic_moment = 0.0011;
  spinning.Sx = 0.6, spinning.Sz = 0.8;
  return Beam(bunch_test::bunch_of({particle(1.0, 2.0, -1.0, 0.5, 0.0, 1000.0), lost, expired, spinning}, 2.0));
}

// Compares by index, so both beams must hold the same particles in the same order. A NaN loss
// position means not lost and has its own branch, because NaN fails every nearness check.
void expect_same_particles(const Beam &a, const Beam &b, double tolerance)
{
  for (size_t i = 0; i < a[0].size(); ++i) {
    if (i == 2)
      continue;   // expired: projected onto each plane in turn, no way back
    const Particle &p = a[0].get_particle(i), &q = b[0].get_particle(i);
    EXPECT_NEAR(p.x, q.x, tolerance) << i;
    EXPECT_NEAR(p.xp, q.xp, tolerance) << i;
    EXPECT_NEAR(p.y, q.y, tolerance) << i;
    EXPECT_NEAR(p.yp, q.yp, tolerance) << i;
    EXPECT_NEAR(p.t, q.t, tolerance) << i;
    EXPECT_NEAR(p.Sx, q.Sx, tolerance) << i;
    EXPECT_NEAR(p.Sz, q.Sz, tolerance) << i;
    if (std::isnan(p.S_lost))
      EXPECT_TRUE(std::isnan(q.S_lost)) << i;
    else
      EXPECT_NEAR(p.S_lost, q.S_lost, tolerance) << i;
  }
}

} // namespace

TEST(Offset, AnyPlacementRoundTrips)
{
  // The fixed seed repeats the same 20 placements on each run: shifts up to 10 mm and angles up to
  // 0.1, with the three references taken in turn.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.01, 0.01);
  const char *references[] = {"entrance", "center", "exit"};
  for (int trial = 0; trial < 20; ++trial) {
    Offset offset;
    ASSERT_TRUE(offset.set_offsets(1.5, u(rng), u(rng), u(rng), 10 * u(rng), 10 * u(rng), 10 * u(rng),
                                   references[trial % 3]));
    const Beam lab = mixed_beam();
    Beam beam = lab;
    offset.lab_to_element_frame(beam, 0.0);
    offset.element_to_lab_frame(beam, 0.0);
    expect_same_particles(lab, beam, 1e-12);
  }
}

TEST(Offset, NeutralPlacementLeavesAliveParticlesBitForBit)
{
  const Beam lab = mixed_beam();
  Beam beam = lab;
  Offset().lab_to_element_frame(beam, 0.0);
  EXPECT_TRUE(bunch_test::same_bytes(beam[0].get_particle(0), lab[0].get_particle(0)));
  EXPECT_DOUBLE_EQ(beam[0].get_particle(1).S_lost, 0.5);   // 2.5 - bunch S 2.0
  Offset().element_to_lab_frame(beam, 0.0);
  EXPECT_DOUBLE_EQ(beam[0].get_particle(1).S_lost, 2.5);
}

// A pure dz at the entrance: the particle reaches the element plane 1000 dz later.
TEST(Offset, DisplacementAlongTheAxisDrifts)
{
  Offset offset;
  offset.set_offsets(1.0, 0.0, 0.0, 0.01, 0, 0, 0, "entrance");
  Beam beam(one_particle(1.0, 2.0, 0.0, -1.0));
  offset.lab_to_element_frame(beam, 0.0);
  const Particle &p = beam[0].get_particle(0);
  EXPECT_NEAR(p.x, 1.0 + 2.0 * 0.01, 1e-12);
  EXPECT_NEAR(p.y, -0.01, 1e-12);
  // 10 mm of drift takes more than 10 mm/c because the particle is slower than light.
  EXPECT_GT(p.t, 10.0);
}

TEST(Offset, ExitReferenceKeepsTheExitPoint)
{
  const double L = 2.0, dx = 0.001, dy = -0.002, dz = 0.003;
  Offset offset;
  offset.set_offsets(L, dx, dy, dz, 0.02, -0.01, 0.015, "exit");
  // The rotated element axis, 2000 mm long, added to the origin must end at (1, -2, 2003) mm
  // whatever the angles are.
  const StaticVector<3> exit = offset.origin + offset.rotation * StaticVector<3>(0, 0, 1000.0 * L);
  EXPECT_NEAR(exit[0], 1000 * dx, 1e-12);
  EXPECT_NEAR(exit[1], 1000 * dy, 1e-12);
  EXPECT_NEAR(exit[2], 1000 * (L + dz), 1e-12);
}

TEST(Offset, UnknownReferenceKeepsThePlacement)
{
  Offset offset;
  offset.set_offsets(1.0, 0.001, 0, 0, 0, 0, 0, "entrance");
  ErrorLines errors;
  // Reference names are case-sensitive. Had the refused call stored its dx of 0.5, the origin
  // would read 500 instead of 1.
  EXPECT_FALSE(offset.set_offsets(1.0, 0.5, 0, 0, 0, 0, 0, "Exit"));
  EXPECT_EQ(errors.text(), "error: argument 'reference' must be either 'entrance', 'center', or 'exit'\n");
  EXPECT_DOUBLE_EQ(offset.origin[0], 1.0);
}

// An expired particle has no loss position: it is placed on the plane, not drifted.
TEST(Offset, ExpiredParticleStaysOnThePlane)
{
  Offset offset;
  offset.set_offsets(1.0, 0.0, 0.0, 0.01, 0, 0, 0, "entrance");
  Beam beam = mixed_beam();
  offset.lab_to_element_frame(beam, 0.0);
  const Particle &p = beam[0].get_particle(2);
  // Drifting over the 10 mm would have moved x to -0.195.
  EXPECT_DOUBLE_EQ(p.x, -0.2);
  EXPECT_DOUBLE_EQ(p.t, 1.0);
  EXPECT_TRUE(std::isnan(p.S_lost));
}
