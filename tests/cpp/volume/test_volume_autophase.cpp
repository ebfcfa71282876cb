#include "volume/Volume.hh"

#include "core/Settings.hh"
#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"
#include "rf/RF_FieldMap_1d.hh"
#include "volume/volume_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <tuple>

namespace {

constexpr double ELECTRON = 0.51099895;
constexpr double PROTON = 938.27208816;
constexpr double F = 1.3e9;                          // Hz
constexpr double CELL = 299.792458 / 1.3 / 2;        // mm: half a wavelength
constexpr double E0 = 1e7;                           // V/m

// A single-cell standing wave Ez = E0 sin(pi z / L) on the axis.
std::shared_ptr<RF_FieldMap_1d_CINT> cell(double E = E0)
{
  const size_t n = 101;
  ComplexMesh1d Ez(n);
  for (size_t k = 0; k < n; ++k)
    Ez.elem(k) = E * std::sin(M_PI * double(k) / double(n - 1));
  return std::make_shared<RF_FieldMap_1d_CINT>(Ez, CELL / double(n - 1) / 1000.0, -1, F, 1);
}

Particle particle(double mass, double Pc)
{
  Particle p(0, 0, 0, 0, 0, Pc);
  p.mass = mass;
  p.Q = mass == ELECTRON ? -1.0 : 1.0;
  p.N = 1.0;
  return p;
}

Bunch6d one(const Particle &p)
{
  Bunch6d b;
  b.append({p});
  return b;
}

// Two cells 0.3 m apart, tracked with steps of 1 mm/c.
std::shared_ptr<Volume> two_cells()
{
  auto v = std::make_shared<Volume>();
  v->add_ref(cell(), 0, 0, 0);
  v->add_ref(cell(-E0), 0, 0, 0.3);
  v->dt_mm = 1.0;
  return v;
}

RF_Field &rf(const Volume &v, int i) { return dynamic_cast<RF_Field &>(*v[i]); }

auto options_of(const TrackingOptions &o)
{
  return std::tie(o.odeint_algorithm, o.odeint_epsabs, o.odeint_epsrel, o.backtrack_at_entrance, o.verbosity, o.dt_mm,
                  o.t_max_mm, o.t_min_mm, o.tt_dt_mm, o.tt_select, o.sc_dt_mm, o.cfx_dt_mm, o.emission_nsteps,
                  o.emission_range, o.wp_dt_mm, o.wp_basename, o.wp_gzip);
}

double exit_Pc(Volume &v, const Bunch6d &b)
{
  const Bunch6d out = v.track(b);
  return out.size() != 0 ? out.get_particle(0).Pc : NAN;
}

} // namespace

// Each cavity, moved to any of its 37 scan points with the other as phased, gives no more
// momentum than autophase found; the phases set stay exactly; the options and quiet flag
// are as before.
TEST(VolumeAutophase, TwoCavitiesOnCrestWithPhasesAndSettingsKept)
{
  auto v = two_cells();
  v->tt_dt_mm = 7;
  rf(*v, 0).set_phi(0.3);
  rf(*v, 1).set_phi(-0.1);
  HLV::quiet = false;
  const TrackingOptions before = *v;
  const Bunch6d b = one(particle(ELECTRON, 10.0));
  const double Pc = v->autophase(b);
  EXPECT_FALSE(HLV::quiet);
  EXPECT_EQ(options_of(*v), options_of(before));
  EXPECT_EQ(rf(*v, 0).get_phi(), 0.3);
  EXPECT_EQ(rf(*v, 1).get_phi(), -0.1);
  EXPECT_EQ(v->size(), 2u);
  // The result is that of the phases set (the samples of a run with tt_dt_mm end its
  // cycles elsewhere: the exit crossing is refined from another point).
  EXPECT_NEAR(exit_Pc(*v, b), Pc, 1e-4);

  rf(*v, 0).set_phi(0.0);
  rf(*v, 1).set_phi(0.0);
  const double on_crest = exit_Pc(*v, b);
  EXPECT_GT(on_crest, 10.0 + 2 * 0.9 * E0 * CELL / 2 / 1e9);
  for (int k = 0; k < 2; ++k) {
    const double t0 = rf(*v, k).get_t0(), T = rf(*v, k).get_period();
    for (int j = 0; j < 37; ++j) {
      rf(*v, k).set_t0(j * T / 37);
      EXPECT_LE(exit_Pc(*v, b), on_crest + 1e-12) << "cavity " << k << ", scan point " << j;
    }
    rf(*v, k).set_t0(t0);
  }
}

// The quiet flag comes back as it was, also when it was set.
TEST(VolumeAutophase, QuietFlagAsBefore)
{
  auto v = two_cells();
  HLV::quiet = true;
  v->autophase(one(particle(ELECTRON, 10.0)));
  EXPECT_TRUE(HLV::quiet);
  HLV::quiet = false;
}

// Only RF elements of non-zero frequency, t0 unset and reaching between the planes are
// phased; the others keep their state.
TEST(VolumeAutophase, WhichElementsArePhased)
{
  auto v = std::make_shared<Volume>();
  auto zero = cell();
  zero->set_frequency(0.0);
  auto given = cell();
  given->set_t0(12.5);
  auto before_s0 = cell(), beyond_s1 = cell(), phased = cell();
  v->add_ref(before_s0, 0, 0, -0.5);
  v->add_ref(zero, 0, 0, 0);
  v->add_ref(given, 0, 0, 0.2);
  v->add_ref(phased, 0, 0, 0.4);
  v->add_ref(beyond_s1, 0, 0, 1.0);
  v->set_s0(0.0);
  v->set_s1(0.9);
  v->dt_mm = 2.0;
  EXPECT_TRUE(std::isfinite(v->autophase(one(particle(PROTON, 1e6)))));
  EXPECT_TRUE(before_s0->t0_is_unset());
  EXPECT_TRUE(beyond_s1->t0_is_unset());
  EXPECT_TRUE(zero->t0_is_unset());
  EXPECT_EQ(given->get_t0(), 12.5);
  EXPECT_TRUE(phased->t0_is_set());
  EXPECT_EQ(v->size(), 5u);
  EXPECT_EQ((*v)[3], phased);   // the list in its order again
}

// Without RF elements the result is the momentum at the exit.
TEST(VolumeAutophase, NoRfElementsGivesTheExitMomentum)
{
  auto v = std::make_shared<Volume>();
  v->add(std::make_shared<Drift>(1.0), 0, 0, 0);
  EXPECT_NEAR(v->autophase(one(particle(PROTON, 500.0))), 500.0, 1e-9);
}

// A reference particle lost on the way: NaN, and the element at the last scan point.
TEST(VolumeAutophase, LostReferenceParticleKeepsTheLastScanPoint)
{
  auto v = std::make_shared<Volume>();
  auto wall = std::make_shared<volume_test::UniformField>(StaticVector<3>(0, 0, 0), StaticVector<3>(0, 0, 0));
  wall->nan_beyond_z = 50.0;
  wall->length = 0.2;
  auto c = cell();
  v->add_ref(c, 0, 0, 0);
  v->add(wall, 0, 0, 0);
  v->dt_mm = 2.0;
  EXPECT_TRUE(std::isnan(v->autophase(one(particle(PROTON, 1e6)))));
  EXPECT_DOUBLE_EQ(c->get_t0(), 36 * c->get_period() / 37);
}

// A run that throws: scan points skipped, the final run's exception passes out with the
// phase, options, quiet flag and element list as before.
TEST(VolumeAutophase, ExceptionOfTheFinalRunLeavesSettingsAsBefore)
{
  auto v = std::make_shared<Volume>();
  auto failing = std::make_shared<volume_test::UniformField>(StaticVector<3>(0, 0, 0), StaticVector<3>(0, 0, 0));
  failing->throws = true;
  failing->length = 0.1;
  auto c = cell();
  c->set_phi(0.25);
  v->add_ref(c, 0, 0, 0);
  v->add(failing, 0, 0, 0);
  v->dt_mm = 5.0;
  const TrackingOptions before = *v;
  EXPECT_ANY_THROW(v->autophase(one(particle(PROTON, 1e6))));
  EXPECT_FALSE(HLV::quiet);
  EXPECT_EQ(options_of(*v), options_of(before));
  EXPECT_EQ(c->get_phi(), 0.25);
  EXPECT_EQ(v->size(), 2u);
}

// A bunch without alive particles phases nothing.
TEST(VolumeAutophase, EmptyBunchPhasesNothing)
{
  auto v = two_cells();
  EXPECT_TRUE(std::isnan(v->autophase(Bunch6d())));
  EXPECT_TRUE(rf(*v, 0).t0_is_unset());
}

// The Element form leaves the reference times of the one-particle bunch form.
TEST(VolumeAutophase, ParticleFormAsOneParticleBunch)
{
  auto a = two_cells(), b = two_cells();
  const Particle p = particle(ELECTRON, 10.0);
  a->autophase(p);
  b->autophase(one(p));
  for (int k = 0; k < 2; ++k)
    EXPECT_EQ(rf(*a, k).get_t0(), rf(*b, k).get_t0());
}

// The reference particle: the mean of the alive particles, carrying their whole charge.
TEST(VolumeAutophase, ReferenceBunchCarriesTheBunchCharge)
{
  Bunch6dT bunch;
  for (int i = 0; i < 1000; ++i) {
    ParticleT p;
    p.mass = PROTON;
    p.Q = 2.0;
    p.N = 1e4;
    p.X = i;
    p.Pz = 100.0;
    bunch.append({p});
  }
  bunch.get_particle(999).lost_at(0.0);
  bunch.t = 42.0;
  const Bunch6dT ref = Volume::make_reference_bunch(bunch);
  ASSERT_EQ(ref.size(), 1u);
  EXPECT_DOUBLE_EQ(ref.get_particle(0).N, 999e4);
  EXPECT_DOUBLE_EQ(ref.get_particle(0).X, 499.0);
  EXPECT_EQ(ref.t, 42.0);
}

// A volume that needs autophase is phased by its first tracking run.
TEST(VolumeAutophase, TrackingPhasesFirst)
{
  auto v = two_cells();
  v->track(one(particle(ELECTRON, 10.0)));
  EXPECT_TRUE(rf(*v, 0).t0_is_set() && rf(*v, 1).t0_is_set());
  EXPECT_FALSE(v->needs_autophase());
}

// A particle through a single cell gains the same energy in a lattice and in a volume,
// each phasing the cell on its own.
TEST(VolumeAutophase, SingleCellGainAsInALattice)
{
  const Bunch6d b = one(particle(PROTON, 1000.0));
  auto lattice = std::make_shared<Lattice>();
  lattice->append(cell());
  const double in_lattice = lattice->track(b).get_particle(0).get_kinetic_energy();
  auto v = std::make_shared<Volume>();
  v->add(cell(), 0, 0, 0);
  v->dt_mm = 0.5;
  v->odeint_algorithm = "rk4";
  const double in_volume = v->track(b).get_particle(0).get_kinetic_energy();
  const double gain = in_lattice - b.get_particle(0).get_kinetic_energy();
  EXPECT_GT(gain, 0.4);
  EXPECT_NEAR(in_volume, in_lattice, 1e-4 * gain);
}

// An operation holds the volume between its runs: another thread is kept out all along,
// its own runs take the volume one at a time, operations inside it pass.
TEST(VolumeAutophase, OperationHoldKeepsOtherCallsOut)
{
  Volume v;
  const auto other_thread_holds = [&v] {
    bool got = true;
    std::thread([&] { got = bool(Volume::Hold(v)) || bool(Volume::Hold(v, true)); }).join();
    return got;
  };
  {
    const Volume::Hold operation(v, true);
    ASSERT_TRUE(operation);
    EXPECT_FALSE(other_thread_holds());
    {
      const Volume::Hold run(v);
      EXPECT_TRUE(run);
      EXPECT_FALSE(Volume::Hold(v));         // no run inside a run
      EXPECT_FALSE(Volume::Hold(v, true));   // nor an operation
    }
    EXPECT_TRUE(Volume::Hold(v, true));
    EXPECT_TRUE(Volume::Hold(v));
    EXPECT_FALSE(other_thread_holds());
    // The operations of another thread are refused, the options untouched.
    double Pc = 0.0;
    size_t planes = 1;
    TrackingOptions options;
    options.dt_mm = 3.0;
    std::thread([&] {
      Pc = v.autophase(one(particle(PROTON, 1e3)), options);
      planes = v.put_screen_frames(one(particle(PROTON, 1e3)), 1.0, 4).size();
    }).join();
    EXPECT_TRUE(std::isnan(Pc));
    EXPECT_EQ(planes, 0u);
    EXPECT_NE(v.dt_mm, 3.0);
  }
  EXPECT_FALSE(v.is_being_tracked());
  EXPECT_TRUE(other_thread_holds());
  const Volume::Hold run(v);
  EXPECT_FALSE(Volume::Hold(v, true));   // a run is no operation
}
