// The cathode mirror of the particle-in-cell engine: image charges against the closed form
// of a uniform sphere and its image, particles on the plane, the mirror's settings, and
// the kicks of particles emitted between two space-charge kicks of a volume.
#include "core/Settings.hh"
#include "magnets/Drift.hh"
#include "spacecharge/SpaceCharge_PIC.hh"
#include "spacecharge/space_charge_fixtures.hh"
#include "volume/Volume.hh"
#include "volume/volume_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace {

using PIC = SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
constexpr double K = 1.439964485044516e-9;
const double nan_value = std::numeric_limits<double>::quiet_NaN();

using space_charge_test::Lcg;
using space_charge_test::protonmass;

// n protons at rest uniformly in a sphere of radius R [mm] centred at height c above the
// plane z = 0, `charge` e in all.
Bunch6dT sphere_at(size_t n, double R, double c, double charge)
{
  return space_charge_test::uniform_sphere(n, R, charge, 2024, c);
}

// The rms error of F over the particles within 0.9 R of the centre, relative to the rms of
// the closed form: the sphere's own field (K q r / R^3 per unit charge inside) and, with
// the plane, that of its image, a point charge -q at depth c.
double sphere_error(const Bunch6dT &b, const MatrixNd &F, double R, double c, double charge, bool image)
{
  double err = 0.0, ref = 0.0;
  for (size_t i = 0; i < b.size(); ++i) {
    const ParticleT &p = b.get_particle(i);
    const StaticVector<3> r(p.X, p.Y, p.Z - c), d(p.X, p.Y, p.Z + c);
    if (norm(r) > 0.9 * R)
      continue;
    StaticVector<3> exact = (K * charge / (R * R * R)) * r;
    if (image)
      exact -= (K * charge / std::pow(norm(d), 3)) * d;
    for (int a = 0; a < 3; ++a) {
      err += std::pow(F(Eigen::Index(i), a) - exact[a], 2);
      ref += exact[a] * exact[a];
    }
  }
  return std::sqrt(err / ref);
}

} // namespace

// With the mirror on, the force error at any distance from the plane is that of the same
// mesh without the plane, images or not (tolerance 0 takes them at any distance).
TEST(CathodeMirror, ImagesKeepTheMeshResolution)
{
  const double R = 1.0, charge = 1e9;
  for (const double c : {1.05, 2.0, 10.0, 30.0, 300.0}) {
    const Bunch6dT b = sphere_at(8000, R, c, charge);
    PIC plain(16, 16, 16), mirrored(16, 16, 16);
    mirrored.set_mirror(0.0);
    mirrored.set_mirror_charge_tolerance(0.0);
    const double without = sphere_error(b, plain.compute_force(b), R, c, charge, false);
    const double with = sphere_error(b, mirrored.compute_force(b), R, c, charge, true);
    EXPECT_LT(without, 0.08) << c;
    EXPECT_LT(with, 1.1 * without) << c;
  }
}

// An engine that has freed its scratch (as a finished run has it do) computes the same
// forces again, with the mirror's images and for a bunch of another size.
TEST(CathodeMirror, ForcesAfterTheScratchWasFreed)
{
  PIC engine(16, 16, 16);
  engine.set_mirror(0.0);
  engine.set_mirror_charge_tolerance(0.0);
  for (const size_t n : {3000, 500}) {
    const Bunch6dT b = sphere_at(n, 1.0, 2.0, 1e9);
    const MatrixNd first = engine.compute_force(b);
    engine.release_scratch();
    const MatrixNd again = engine.compute_force(b);
    EXPECT_TRUE(first == again) << n;
  }
}

// A bunch leaving the cathode drifts a little sideways, so that its rest frame is turned
// against the plane: particles on the plane (Z = 0) stay in front of it, and only those
// behind it (Z < 0) are lost.
TEST(CathodeMirror, ParticlesOnThePlaneAreNotLost)
{
  Lcg rng(2024);
  Bunch6dT b(400);
  for (size_t i = 0; i < b.size(); ++i) {
    ParticleT &p = b.get_particle(i);
    p.mass = 0.51099895, p.Q = -1, p.N = 1e4;
    p.X = 2 * rng.uniform() - 1, p.Y = 2 * rng.uniform() - 1;
    p.Z = i % 4 == 0 ? 0.0 : i % 4 == 1 ? -0.01 : rng.uniform();
    p.Px = 0.05 + 0.01 * rng.uniform(), p.Py = -0.03, p.Pz = 0.1 * rng.uniform();
  }
  PIC e(16, 16, 16);
  e.set_mirror(0.0);
  const MatrixNd F = e.compute_force(b);
  for (size_t i = 0; i < b.size(); ++i)
    EXPECT_EQ(std::isnan(F(Eigen::Index(i), 0)), b.get_particle(i).Z < 0.0) << i;
}

// A NaN is refused, except as the x that switches the mirror off (in every form that
// names an x); a refused call keeps the mirror as it was.
TEST(CathodeMirror, NaNIsRefusedExceptAsTheSwitchOff)
{
  HLV::quiet = true;
  PIC e(8, 8, 8);
  e.set_mirror(0.0);
  const MatrixNd on = e.get_mirror();
  MatrixNd seven = on;
  seven(0, 5) = nan_value;
  struct Refused {
    const char *call;
    std::function<void()> set;
  } refused[] = {
    {"z", [&] { e.set_mirror(nan_value); }},
    {"y", [&] { e.set_mirror(0.0, nan_value, 0.0); }},
    {"z of three", [&] { e.set_mirror(0.0, 0.0, nan_value); }},
    {"angle", [&] { e.set_mirror(0.0, 0.0, 0.0, 0.0, nan_value, 0.0); }},
    {"infinite z", [&] { e.set_mirror(0.0, 0.0, std::numeric_limits<double>::infinity()); }},
    {"quaternion", [&] { e.set_mirror(seven); }},
    {"matrix z", [&] { e.set_mirror(MatrixNd::Constant(1, 1, nan_value)); }},
  };
  for (const Refused &r : refused) {
    r.set();
    EXPECT_EQ(e.get_mirror(), on) << r.call;
  }
  e.set_mirror(nan_value, 0.0, 0.0);
  const MatrixNd off = e.get_mirror();
  EXPECT_TRUE(off.leftCols(3).array().isNaN().all());
  EXPECT_EQ(off.rightCols(4), (MatrixNd(1, 4) << 1, 0, 0, 0).finished());
  e.set_mirror(on);
  e.set_mirror(nan_value, 0.0, 0.0, 0.1, 0.2, 0.3);
  EXPECT_TRUE(std::isnan(e.get_mirror()(0, 0)));
  e.set_mirror(on);
  e.set_mirror(off);   // what get_mirror gives with the mirror off switches it off
  EXPECT_TRUE(std::isnan(e.get_mirror()(0, 0)));
  HLV::quiet = false;
  // Off, the mirror changes no force.
  Bunch6dT b = sphere_at(500, 1.0, 0.5, 1e9);
  PIC plain(8, 8, 8);
  EXPECT_EQ(e.compute_force(b), plain.compute_force(b));
}

namespace {

// A force of Fz MeV/m along z on every particle it is given; with `cathode`, a particle
// behind the plane Z = 0 is lost (a NaN row), as a mirror does.
class ConstantEngine : public SpaceCharge {
public:
  explicit ConstantEngine(double Fz = 1.0, bool cathode = false) : Fz(Fz), cathode(cathode) {}
  void compute_force(MatrixNd &F, const Bunch6d &b, const ParticleSelector &) override
  {
    F = MatrixNd::Zero(Eigen::Index(b.size()), 3);
  }
  void compute_force(MatrixNd &F, const Bunch6dT &b, const ParticleSelector &selector) override
  {
    F = MatrixNd::Zero(Eigen::Index(b.size()), 3);
    for (size_t i = 0; i < b.size(); ++i)
      if (selector(b.get_particle(i)))
        F(Eigen::Index(i), 2) = cathode && b.get_particle(i).Z < 0.0 ? std::nan("") : Fz;
  }

private:
  double Fz;
  bool cathode;
};

} // namespace

// A particle created between two kicks takes its force only for the time it has existed:
// over the whole run, its momentum grows by the force times the time from its creation to
// the end, whenever between the kicks it was created.
TEST(CathodeMirror, ParticlesCreatedBetweenKicksAreKickedForTheTimeTheyExist)
{
  // The emission phase lasts ten spreads of the creation times (200 mm/c); then a plain one.
  const double t_end = 300.0, t0s[] = {0.0, 0.7, 2.0, 3.3, 7.9, 12.5, 20.0};
  auto volume = std::make_shared<Volume>();
  volume->add(std::make_shared<Drift>(1.0), 0, 0, 0);
  volume->dt_mm = 1.0;
  volume->sc_dt_mm = 10.0;
  volume->t_max_mm = t_end;
  volume->set_sc_engine(std::make_shared<ConstantEngine>());
  Bunch6dT bunch;
  for (const double t0 : t0s) {
    ParticleT p;
    p.mass = protonmass, p.Q = 1, p.N = 1, p.Pz = 1000.0, p.t0 = t0;
    bunch.append({p});
  }
  const Bunch6dT out = volume->track(bunch);
  ASSERT_EQ(out.size(), std::size(t0s));
  for (size_t i = 0; i < out.size(); ++i)
    EXPECT_NEAR(out.get_particle(i).Pz, 1000.0 + 1.0 * (t_end - t0s[i]) / 1000.0, 1e-10) << t0s[i];
}

// Electrons leave a cathode (the entrance plane) with almost no momentum, under a field
// that accelerates them four times as strongly as a constant force draws them back: none
// turns back, also when it is created just before a kick, whose first kick then stands for
// the short time around it.
TEST(CathodeMirror, AFreshParticleIsNotKickedBeforeTheFieldActs)
{
  auto volume = std::make_shared<Volume>();
  volume->add(std::make_shared<Drift>(0.1), 0, 0, 0);
  auto field = std::make_shared<volume_test::UniformField>(StaticVector<3>(0, 0, -20e6), StaticVector<3>());
  field->length = 0.1;
  volume->add(field, 0, 0, 0);
  volume->dt_mm = 0.05;
  volume->sc_dt_mm = 5.0;
  volume->set_sc_engine(std::make_shared<ConstantEngine>(-5.0, true));
  // Created over 10 mm/c from the run's start: the emission kicks come every 1 mm/c, at
  // 0, 1, 2, ...  The first, a fast electron, opens the run; the others are created on a
  // kick or just before one.
  Bunch6dT bunch;
  for (int k = 0; k <= 20; ++k) {
    ParticleT p;
    p.mass = 0.51099895, p.Q = -1, p.N = 1, p.Pz = k == 0 ? 1.0 : 1e-5;
    p.t0 = k % 2 ? 0.5 * (k + 1) - 1e-3 : 0.5 * k;
    bunch.append({p});
  }
  volume->track(bunch);
  EXPECT_EQ(volume->get_lost_particles().rows(), 0);
  EXPECT_EQ(volume->get_bunch_at_s1().size(), bunch.size());
}
