// A step that would leave a particle with a coordinate that is not finite is not taken: the
// particle is lost where the step began, with the coordinates it had there, on every path
// a beam line has for it (the straight runs of consecutive drifts, the drift's block
// kernel and its one-by-one loop, the quadrupole's block kernel, an element of a kind the
// lattice knows nothing of).  The others of the beam go on as they would alone.
#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "lattice_test_support.hh"

#include <cmath>
#include <functional>

using namespace lattice_test;

namespace {

// Near the top of the range, moving outwards by 2e305 mm per m of line: a 30 m drift takes
// it to 1.76e308 mm, the next one would take it past DBL_MAX.  (An electron: its proper
// time over such a flight stays in range.)
Particle far_out(int id)
{
  Particle p = bunch_test::particle(1.7e308, 2e305, 0.5, -0.2, 10.0, 1000.0, id);
  p.mass = 0.511;
  return p;
}

// Handed to the line with a NaN position.
Particle lost_track_of(int id) { return bunch_test::particle(bunch_test::nan_, 0.3, -0.4, 0.1, 10.0, 1000.0, id); }

// So slow that the flight time of any step overflows.
Particle crawling(int id) { return bunch_test::particle(1.0, 0.3, -0.4, 0.1, 10.0, 1e-320, id); }

struct Case {
  const char *name;
  std::function<std::shared_ptr<Lattice>()> line;
  Particle (*poison)(int);
  size_t count;         // particles in the bunch, the poisoned one at index 5 (or alone)
  double S_lost;        // m
  double drifted;       // m of drift the poisoned particle takes before the step that fails
};

std::shared_ptr<Lattice> line_of(std::initializer_list<std::shared_ptr<Element>> elements)
{
  auto line = std::make_shared<Lattice>();
  for (const auto &e : elements)
    line->append_ref(e);
  return line;
}

std::shared_ptr<Lattice> three_drifts()
{
  return line_of({std::make_shared<Drift>(30.0), std::make_shared<Drift>(30.0), std::make_shared<Drift>(30.0)});
}

// Thin lenses of no strength between the drifts: no straight run.
std::shared_ptr<Lattice> drifts_one_by_one()
{
  return line_of({std::make_shared<Drift>(30.0), std::make_shared<Quadrupole>(0.0, 0.0), std::make_shared<Drift>(30.0),
                  std::make_shared<Quadrupole>(0.0, 0.0), std::make_shared<Drift>(30.0)});
}

std::shared_ptr<Lattice> quadrupole_after_straight()
{
  return line_of({straight(2.0), std::make_shared<Quadrupole>(0.5, 1000.0, 0.8)});
}

} // namespace

TEST(FiniteSteps, AParticleAStepWouldTakeOutOfRangeIsLostWhereTheStepBegan)
{
  const Case cases[] = {
    {"lone particle, straight run of drifts", three_drifts, lost_track_of, 1, 0.0, 0.0},
    {"block, straight run of drifts", three_drifts, lost_track_of, 40, 0.0, 0.0},
    {"lone particle, drifts one by one", drifts_one_by_one, far_out, 1, 30.0, 30.0},
    {"block, drift kernel", drifts_one_by_one, far_out, 40, 30.0, 30.0},
    {"lone particle, element of a script-like kind", quadrupole_after_straight, crawling, 1, 0.0, 0.0},
    {"block, quadrupole kernel", [] { return line_of({std::make_shared<Quadrupole>(0.5, 1000.0, 0.8)}); },
     crawling, 40, 0.0, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Particle> ps;
    for (size_t i = 0; i < c.count; ++i)
      ps.push_back(c.count == 1 || i == 5 ? c.poison(int(i))
                                          : bunch_test::particle(0.1 * double(i), 0.2, -0.3, 0.1, 0.0, 1000.0, int(i)));
    const auto line = c.line();
    const Bunch6d out = line->track(bunch_test::bunch_of(ps));
    const MatrixNd lost = line->get_lost_particles();
    ASSERT_EQ(lost.rows(), 1);
    ASSERT_EQ(out.size(), c.count - 1);
    for (size_t i = 0; i < out.size(); ++i)   // the others tracked on, as alone
      EXPECT_TRUE(out.get_particle(i).is_valid() && std::isfinite(out.get_particle(i).x));
    Particle expected = c.poison(0);
    if (c.drifted != 0.0)
      expected.drift(c.drifted);
    EXPECT_EQ(lost(0, 6), c.S_lost);
    const double coordinates[] = {expected.x, expected.xp, expected.y, expected.yp, expected.t, expected.Pc};
    for (int k = 0; k < 6; ++k)
      EXPECT_TRUE(bunch_test::same_bytes(lost(0, k), coordinates[k])) << "column " << k << ": " << lost(0, k);
  }
}
