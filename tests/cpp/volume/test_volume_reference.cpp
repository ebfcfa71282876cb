#include "volume/Volume.hh"

#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <tuple>

namespace {

constexpr double PROTON = 938.27208816;

// A proton of 1 GeV/c along the axis, slopes xp, yp [mrad].
Bunch6d proton(double xp = 0.0, double yp = 0.0)
{
  Particle p(0, xp, 0, yp, 0, 1000.0);
  p.mass = PROTON;
  p.Q = 1.0;
  p.N = 1.0;
  Bunch6d b;
  b.append({p});
  return b;
}

std::shared_ptr<Volume> field_free(double L)
{
  auto v = std::make_shared<Volume>();
  v->add(std::make_shared<Drift>(L), 0, 0, 0);
  return v;
}

auto options_of(const TrackingOptions &o)
{
  return std::tie(o.odeint_algorithm, o.odeint_epsabs, o.odeint_epsrel, o.backtrack_at_entrance, o.verbosity, o.dt_mm,
                  o.t_max_mm, o.t_min_mm, o.tt_dt_mm, o.tt_select, o.sc_dt_mm, o.cfx_dt_mm, o.emission_nsteps,
                  o.emission_range, o.wp_dt_mm, o.wp_basename, o.wp_gzip);
}

void expect_along_z(const Frame &f)
{
  EXPECT_NEAR(f.rotation.w, 1.0, 1e-12);
  EXPECT_NEAR(f.rotation.x, 0.0, 1e-12);
  EXPECT_NEAR(f.rotation.y, 0.0, 1e-12);
  EXPECT_NEAR(f.rotation.z, 0.0, 1e-12);
}

} // namespace

// 2 m through a field-free volume, forwards from s0 or backwards from s1 (dt_mm < 0): the
// last sample may lie one sampling interval past the plane.  The options are as before.
TEST(VolumeReference, PathLengthOfAFieldFreeVolume)
{
  for (const double dt : {std::numeric_limits<double>::infinity(), -50.0}) {
    auto v = field_free(2.0);
    v->dt_mm = dt;
    v->tt_dt_mm = 3.0;
    v->set_tt_nsteps(0);
    const TrackingOptions before = *v;
    const double L = v->get_path_length(proton());
    EXPECT_GE(L, 2.0 - 1e-9) << "dt_mm " << dt;
    EXPECT_LT(L, 2.0 + 0.005) << "dt_mm " << dt;
    EXPECT_EQ(options_of(*v), options_of(before));
    EXPECT_EQ(v->get_tt_nsteps(), 0);
  }
}

// Three planes at equal path lengths along a field-free 3 m volume, each turned along the
// motion; fewer than two, or no distance, give none.
TEST(VolumeReference, ScreenFramesAlongAFieldFreeVolume)
{
  auto v = field_free(3.0);
  const TrackingOptions before = *v;
  const auto frames = v->put_screen_frames(proton(), 3.0, 4);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(frames[i].origin[2], 750.0 * double(i + 1), 1e-3);
    EXPECT_NEAR(frames[i].origin[0], 0.0, 1e-12);
    expect_along_z(frames[i]);
  }
  EXPECT_EQ(options_of(*v), options_of(before));
  const auto back = v->put_screen_frames(proton(), -3.0, 4);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_NEAR(back[0].origin[2], 2250.0, 1e-3);
  EXPECT_NEAR(back[2].origin[2], 750.0, 1e-3);
  for (const auto &[distance, count] : {std::pair{3.0, size_t(1)}, {3.0, size_t(0)}, {0.0, size_t(4)}, {NAN, size_t(4)}})
    EXPECT_TRUE(v->put_screen_frames(proton(), distance, count).empty()) << distance << " " << count;
  EXPECT_TRUE(v->put_screen_frames(Bunch6d(), 3.0, 4).empty());
}

// The frame a path length after s0, for a particle moving at an angle: origin on its line,
// z axis along its motion.
TEST(VolumeReference, FrameAfterAPathLength)
{
  auto v = field_free(3.0);
  EXPECT_EQ(v->get_frame_from_tracking(v->get_s0(), proton(), 0.0).origin[2], 0.0);
  const Frame f = v->get_frame_from_tracking(v->get_s0(), proton(), 1.0);
  EXPECT_NEAR(f.origin[2], 1000.0, 1e-3);
  expect_along_z(f);
  const Frame turned = v->get_frame_from_tracking(v->get_s0(), proton(100.0, 0.0), 1.0);
  const double a = std::atan(0.1);
  EXPECT_NEAR(turned.origin[0], 1000.0 * std::sin(a), 1e-3);
  EXPECT_NEAR(turned.origin[2], 1000.0 * std::cos(a), 1e-3);
  const StaticVector<3> nz = turned.get_nz();
  EXPECT_NEAR(nz[0], std::sin(a), 1e-12);
  EXPECT_NEAR(nz[2], std::cos(a), 1e-12);
  const Frame back = v->get_frame_from_tracking(v->get_s1(), proton(), -1.0);
  EXPECT_NEAR(back.origin[2], 2000.0, 1e-3);
  EXPECT_EQ(v->get_frame_from_tracking(v->get_s0(), proton(), NAN).origin[2], 0.0);
}

// After a time, or at once (dt = 0: the mean particle, no tracking).
TEST(VolumeReference, FrameAfterATime)
{
  auto v = field_free(3.0);
  Bunch6dT bunch(proton(), v->get_s0());
  ParticleT other = bunch.get_particle(0);
  other.X = 2.0;
  other.Px = 10.0;
  bunch.append({other});
  const Frame now = v->get_frame_from_tracking(bunch, 0.0);
  EXPECT_NEAR(now.origin[0], 1.0, 1e-12);
  const StaticVector<3> nz = now.get_nz();
  EXPECT_NEAR(nz[0] / nz[2], 5.0 / 1000.0, 1e-12);
  const Frame later = v->get_frame_from_tracking(Bunch6dT(proton(), v->get_s0()), 500.0);
  const double beta = 1000.0 / std::hypot(1000.0, PROTON);
  EXPECT_NEAR(later.origin[2], 500.0 * beta, 1e-6);
  expect_along_z(later);
}

// The exit plane a path length after the entrance; the entrance before the exit.
TEST(VolumeReference, PlanesFromPathLengths)
{
  auto v = field_free(3.0);
  v->set_length(3.0);
  v->set_s1_from_s0(proton(), 1.5);
  EXPECT_NEAR(v->get_s1().origin[2], 1500.0, 1e-3);
  v->set_s1(3.0);
  v->set_s0_from_s1(proton(), 1.0);
  EXPECT_NEAR(v->get_s0().origin[2], 2000.0, 1e-3);
}

// In a lattice with tt_nsteps 4 the volume's table has three samples, at 0.75, 1.5 and
// 2.25 m after its entrance.
TEST(VolumeReference, TransportTableOfAVolumeInALattice)
{
  auto v = field_free(3.0);
  v->set_tt_nsteps(4);
  Beam beam(proton());
  const TransportTable table = v->track_beam(beam);
  const auto samples = table.get_transport_table("%mean_t");
  ASSERT_EQ(samples.size(), 1u);
  ASSERT_EQ(samples[0].rows(), 3);
  const double beta = 1000.0 / std::hypot(1000.0, PROTON);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(samples[0](i, 0), 750.0 * (i + 1) / beta, 1e-3) << i;
  EXPECT_EQ(beam.size(), 1u);
  EXPECT_EQ(v->get_tt_nsteps(), 4);
}
