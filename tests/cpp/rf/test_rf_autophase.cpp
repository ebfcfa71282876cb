/*
 * Checks how an RF map finds the reference time t0 at which a particle gains most, and what
 * becomes of t0 and the phase when that search cannot succeed. The search tracks trial particles
 * through the map at 37 start times over one period and then refines the best. Its result is
 * compared with a brute-force scan over clones, and with the analytic gain of a cell autophased by
 * its lattice. A subclass overrides track_beam() to make the search throw or lose its particles.
 */
#include "rf/RF_FieldMap.hh"
#include "rf/RF_FieldMap_1d.hh"

#include "element/TransportTable.hh"
#include "lattice/Lattice.hh"
#include "rf_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

using namespace rf_test;

namespace {

// A short map of uniform Ez over 20 mm at 1 GHz.
std::shared_ptr<RF_FieldMap_1d_LINT> short_gap()
{
  // Eleven nodes make ten intervals of 0.002 m.
  return std::make_shared<RF_FieldMap_1d_LINT>(mesh1(11, [](size_t) { return 1e7; }), 0.002, -1, 1e9, 1);
}

double momentum_after(const RF_FieldMap_1d_LINT &gap, double t0, const Particle &p)
{
  // Working on a clone leaves the caller's map, and whether its t0 is set, untouched.
  auto copy = std::static_pointer_cast<RF_FieldMap_1d_LINT>(gap.clone());
  copy->set_t0(t0);
  Bunch6d bunch;
  bunch.append({p});
  Beam beam(bunch);
  copy->track_beam(beam);
  return beam.front().get_particle(0).Pc;
}

double circular_distance(double a, double b, double T)
{
  // Times one period apart are equivalent, so the shorter way round counts: with T = 300, times 1
  // and 299 are 2 apart, not 298.
  const double d = std::fmod(std::fabs(a - b), T);
  return std::min(d, T - d);
}

// A map whose tracking fails after `calls_before_failure` runs, or loses every particle.
class FailingGap : public RF_FieldMap_1d_LINT {
public:
  FailingGap(int calls, bool lose) : RF_FieldMap_1d_LINT(mesh1(11, [](size_t) { return 1e7; }), 0.002, -1, 1e9, 1),
                                     calls_before_failure(calls), lose_all(lose) {}
  TransportTable track_beam(Beam &beam, bool backward) override
  {
    // The test reads the counter before lowering it: 37 lets 37 runs pass and the 38th throws.
    // Starting at -1 it moves away from zero, so no run throws.
    if (calls_before_failure-- == 0)
      throw std::runtime_error("tracking failed");
    // Particles are marked lost before the tracking, so no trial yields a survivor.
    if (lose_all)
      for (auto &p : beam.front().get_particles()) p.lost_at(0.0);
    return RF_FieldMap_1d_LINT::track_beam(beam, backward);
  }
  int calls_before_failure;
  bool lose_all;
};

} // namespace

TEST(RF_Autophase, FindsTheCrestOfABruteForceScanAndKeepsThePhase)
{
  auto gap = short_gap();
  gap->set_phid(30.0);
  const Particle p = proton(100.0, 5.0);
  const double T = gap->get_period();
  double best_t0 = 0.0, best_Pc = -1.0;
  for (int i = 0; i < 3000; ++i) {
    const double t0 = i * T / 3000;
    auto probe = std::static_pointer_cast<RF_FieldMap_1d_LINT>(gap->clone());
    // The crest is sought at zero phase, because t0 refers to the crest and the map's own 30
    // degrees is an offset from it that autophase() must preserve.
    probe->set_phid(0.0);
    const double Pc = momentum_after(*probe, t0, p);
    if (Pc > best_Pc) {
      best_Pc = Pc;
      best_t0 = t0;
    }
  }
  ASSERT_TRUE(gap->needs_autophase());
  gap->autophase(p);
  EXPECT_TRUE(gap->t0_is_set());
  // The scan steps by T/3000, so the tolerance is three steps.
  EXPECT_LT(circular_distance(gap->get_t0(), best_t0, T), T / 1000);
  EXPECT_NEAR(gap->get_phid(), 30.0, 1e-12);
  EXPECT_FALSE(gap->needs_autophase());
}

TEST(RF_Autophase, StaticFieldTakesTheParticleTime)
{
  // Zero frequency means no period to scan, so t0 becomes the particle's own time.
  RF_FieldMap_1d_LINT gap(mesh1(11, [](size_t) { return 1e7; }), 0.002, -1, 0.0, 1);
  gap.set_phid(10.0);
  EXPECT_FALSE(gap.needs_autophase());
  gap.autophase(proton(100.0, 42.0));
  EXPECT_EQ(gap.get_t0(), 42.0);
  EXPECT_NEAR(gap.get_phid(), 10.0, 1e-12);
}

TEST(RF_Autophase, AFailedRefinementRestoresPhaseAndUnsetT0)
{
  FailingGap gap(37, false);   // the 37 scan points run, the refinement fails
  gap.set_phid(45.0);
  EXPECT_THROW(gap.autophase(proton(100.0)), std::runtime_error);
  EXPECT_TRUE(gap.t0_is_unset());
  EXPECT_NEAR(gap.get_phid(), 45.0, 1e-12);
}

TEST(RF_Autophase, NoSurvivorWarnsAndKeepsTheLastTrial)
{
  FailingGap gap(-1, true);
  LogCapture log;
  gap.autophase(proton(100.0));
  EXPECT_NE(log.text.str().find("autophase()"), std::string::npos);
  EXPECT_TRUE(gap.t0_is_set());
  // The scan points are i T / 37 with i from 0 to 36, so the last trial is at 36 T / 37.
  EXPECT_NEAR(gap.get_t0(), 36 * gap.get_period() / 37, 1e-9);
}

TEST(RF_Autophase, GetFieldAbsIsTheAbsoluteRealField)
{
  auto gap = short_gap();
  gap->set_t0(3.0);
  const auto f = gap->get_field(0.4, -0.3, 7.0, 100.0);
  const auto a = gap->get_field_abs(0.4, -0.3, 7.0, 100.0);
  for (size_t m = 0; m < 3; ++m) {
    EXPECT_EQ(a.first[m], std::fabs(f.first[m]));
    EXPECT_EQ(a.second[m], std::fabs(f.second[m]));
  }
}

// A single-cell standing wave Ez = E0 sin(pi z / L) over half a wavelength: an
// ultra-relativistic particle on crest gains Q E0 L / 2.  The lattice autophases the map
// by itself before tracking.
TEST(RF_Autophase, SingleCellGainInALattice)
{
  // Half a wavelength: 299.79 / 1.3 / 2 = 115.3 mm.
  const double f = 1.3e9, L = 299.792458 / 1.3 / 2, E0 = 1e7;   // L in mm
  const size_t n = 201;
  auto cell = std::make_shared<RF_FieldMap_1d_CINT>(
      mesh1(n, [&](size_t k) { return E0 * std::sin(M_PI * k / (n - 1.0)); }), L / (n - 1) / 1000, -1, f, 1);
  auto lattice = std::make_shared<Lattice>();
  // The lattice shares this cell instead of copying it, so the t0 set while tracking can be read
  // from cell afterwards.
  lattice->append_ref(cell);
  Particle p = proton(1e6);   // 1 TeV/c: no phase slip worth the name
  Bunch6d bunch;
  bunch.append({p});
  const Bunch6d out = lattice->track(bunch);
  const double gain = out.get_particle(0).Pc - p.Pc;   // MeV
  EXPECT_TRUE(cell->t0_is_set());
  // V/m times mm is 1e-3 V, and 1e-6 converts to MeV, hence the 1e9: 1e7 * 115.3 / 2 / 1e9 = 0.577
  // MeV.
  EXPECT_NEAR(gain, E0 * L / 2 / 1e9, 1e-4 * E0 * L / 2 / 1e9);
}
