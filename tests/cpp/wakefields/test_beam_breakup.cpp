// Beam break-up in the two-particle model: a head offset by x0 drives the tail through a
// transverse wake while both travel through a beam line.
#include "wake_fixtures.hh"

#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "element/TransportTable.hh"
#include "wakefields/Wakefield_1d.hh"

namespace {

using namespace wake_test;

const double Pc = 1000.0;      // MeV/c
const double x0 = 0.5;         // mm
const double d = 2.0;          // mm, tail behind head
const double w = -4.0;         // V/pC/m/mm at the tail
const double N = 2e9;          // electrons in each of head and tail

// A wake of w at the tail's distance and 0 at the source itself.  The binned convolution
// feels the wake averaged over a bin on either side of a distance: the table is 0 within
// d/2 of the source and w within d/4 of the tail's distance, and the bins d/4 wide.
std::shared_ptr<Wakefield_1d<Mesh1d_LINT>> two_particle_wake()
{
  Mesh1d Wt(6);
  for (size_t k = 0; k < 6; ++k)
    Wt.data()[k] = k < 3 ? 0.0 : w;
  return std::make_shared<Wakefield_1d<Mesh1d_LINT>>(Wt, d / 4 / 1000.0, 4);
}

// The tail's deflection [1/m^2]: x'' = kappa x_head (the force -Q x q w / 1e6 MeV/m over
// the momentum, x in mm, x' in mrad).
double kappa()
{
  const double q = -N / HLV::pC;
  return -(-1.0) * q * w * 1e-3 / Pc;
}

Beam two_particles()
{
  return beam_of({bunch_of({{0.0, x0, 0.0, -1.0, N}, {d, x0, 0.0, -1.0, N}}, Pc)});
}

TEST(BeamBreakUp, ADriftGivesTheTailTheSmallKickSlopeAndOffset)
{
  const double L = 3.0;
  auto drift = std::make_shared<Drift>(L);
  drift->set_cfx_nsteps(200);
  drift->add_collective_effect(two_particle_wake());
  Beam beam = two_particles();
  drift->track_beam(beam);
  const Particle &head = beam[0].get_particle(0), &tail = beam[0].get_particle(1);
  EXPECT_NEAR(head.x, x0, 1e-12);
  EXPECT_NEAR(head.xp, 0.0, 1e-12);
  const double k = kappa();
  ASSERT_GT(std::fabs(k * L * L / 2), 1e-3) << "the kick must show";
  EXPECT_NEAR(tail.xp, k * x0 * L, 1e-6 * std::fabs(k * x0 * L));
  EXPECT_NEAR(tail.x - x0, k * x0 * L * L / 2, 1e-3 * std::fabs(k * x0 * L * L / 2));
}

// In a focusing channel x'' = -K x the wake drives the tail at its own betatron
// frequency: x_tail = x0 cos(k s) + (kappa x0 / (2 k)) s sin(k s), k = sqrt(K).
TEST(BeamBreakUp, FocusingMakesTheTailGrowResonantly)
{
  const double K = 0.05, k = std::sqrt(K);
  const double L = (2 * M_PI + M_PI / 2) / k;   // sin(k L) = 1: the growth shows in x
  auto quad = std::make_shared<Quadrupole>(L, -Pc, K);
  quad->set_cfx_nsteps(400);
  quad->add_collective_effect(two_particle_wake());
  Beam beam = two_particles();
  quad->track_beam(beam);
  const Particle &head = beam[0].get_particle(0), &tail = beam[0].get_particle(1);
  const double kap = kappa();
  EXPECT_NEAR(head.x, x0 * std::cos(k * L), 1e-6);
  const double growth = kap * x0 / (2 * k) * L * std::sin(k * L);
  ASSERT_GT(std::fabs(growth), 0.05 * x0);
  EXPECT_NEAR(tail.x, x0 * std::cos(k * L) + growth, 2e-3 * std::fabs(growth));
}

} // namespace
