#include "core/Settings.hh"
#include "spacecharge/SpaceCharge_P2P.hh"
#include "spacecharge/SpaceCharge_PIC.hh"
#include "support/test_support.hh"
#include "spacecharge/space_charge_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace {

using PIC = SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
constexpr double K = 1.439964485044516e-9;

using space_charge_test::Lcg;
using space_charge_test::protonmass;

ParticleT proton_at(double X, double Y, double Z, double N = 1.0, double Pz = 0.0)
{
  ParticleT p;
  p.mass = protonmass;
  p.Q = 1;
  p.N = N;
  p.X = X, p.Y = Y, p.Z = Z, p.Pz = Pz;
  return p;
}

// n protons uniformly in a sphere of radius R [mm] at rest, carrying `charge` e in all.
Bunch6dT uniform_sphere(size_t n, double R, double charge)
{
  return space_charge_test::uniform_sphere(n, R, charge, 12345);
}

// A Gaussian bunch of electrons moving along z with momentum Pz [MeV/c].
Bunch6dT gaussian_bunch(size_t n, double Pz, double charge)
{
  Lcg rng(12345);
  Bunch6dT b(n);
  for (size_t i = 0; i < n; ++i) {
    ParticleT p;
    p.mass = 0.51099895;
    p.Q = -1;
    p.N = charge / double(n);
    p.X = rng.gaussian(), p.Y = 0.5 * rng.gaussian(), p.Z = 2 * rng.gaussian();
    p.Px = 0.001 * Pz * rng.gaussian(), p.Py = 0.001 * Pz * rng.gaussian(), p.Pz = Pz * (1 + 0.001 * rng.gaussian());
    b.get_particle(i) = p;
  }
  return b;
}

double rms(const MatrixNd &F) { return std::sqrt(F.squaredNorm() / double(F.rows())); }

// The linear part of the force along each axis, sum F_a x_a / sum x_a^2: the pair sums'
// granular noise averages out of it.
StaticVector<3> focusing(const Bunch6dT &b, const MatrixNd &F)
{
  StaticVector<3> num, den;
  for (size_t i = 0; i < b.size(); ++i) {
    const ParticleT &p = b.get_particle(i);
    const double x[3] = {p.X, p.Y, p.Z};
    for (int a = 0; a < 3; ++a) {
      num[a] += F(Eigen::Index(i), a) * x[a];
      den[a] += x[a] * x[a];
    }
  }
  return StaticVector<3>(num[0] / den[0], num[1] / den[1], num[2] / den[2]);
}

} // namespace

TEST(SpaceChargeP2P, TwoProtonsAtRestRepelEachOther)
{
  SpaceCharge_P2P engine;
  Bunch6dT bt(2);
  bt.get_particle(0) = proton_at(0, 0, 0);
  bt.get_particle(1) = proton_at(1, 0, 0);
  const MatrixNd F = engine.compute_force(bt);
  EXPECT_EQ(F(0, 0), -K);
  EXPECT_EQ(F(1, 0), K);
  EXPECT_EQ(F(0, 1), 0.0);
  EXPECT_EQ(F(1, 2), 0.0);
  // The same pair in a Bunch6d (at rest, same time).
  Bunch6d b(2);
  for (int i = 0; i < 2; ++i) {
    Particle &p = b.get_particles()[size_t(i)];
    p.mass = protonmass, p.Q = 1, p.N = 1, p.x = i;
  }
  const MatrixNd G = engine.compute_force(b);
  EXPECT_EQ(G(0, 0), -K);
  EXPECT_EQ(G(1, 0), K);
}

TEST(SpaceChargeP2P, PopulationsChargesAndRefusals)
{
  SpaceCharge_P2P engine;
  Bunch6dT bt(3);
  bt.get_particle(0) = proton_at(0, 0, 0, 5.0);   // its own N does not scale its force
  bt.get_particle(1) = proton_at(1, 0, 0, 0.0);   // exerts nothing, feels the others
  bt.get_particle(2) = proton_at(0, 2, 0, 1.0);
  bt.get_particle(2).Q = -1;
  const MatrixNd F = engine.compute_force(bt);
  EXPECT_NEAR(F(0, 1), K / 4, 1e-24);   // attracted towards the negative charge
  EXPECT_NEAR(F(0, 0), 0.0, 1e-24);
  EXPECT_GT(F(1, 0), 0.0);
  bt.get_particle(2).t_lost = 1.0;   // lost: zero row, exerts nothing
  const MatrixNd G = engine.compute_force(bt);
  EXPECT_EQ(G(2, 0), 0.0);
  EXPECT_EQ(G(0, 1), 0.0);
  // Coincident particles stay finite; a refused Dmin keeps the old one.
  engine.set_Dmin(0.0);
  EXPECT_EQ(engine.get_Dmin(), 1e-9);
  bt.get_particle(1) = proton_at(0, 0, 0);
  EXPECT_TRUE(engine.compute_force(bt).allFinite());
}

TEST(SpaceChargePIC, SettingsAndRefusals)
{
  HLV::quiet = true;
  PIC e(8, 0, 2);
  EXPECT_EQ(e.get_Nx(), 8u);
  EXPECT_EQ(e.get_Ny(), 16u);
  EXPECT_EQ(e.get_Nz(), 4u);   // below 4 nodes: raised
  e.set_velocity_slices(0);
  EXPECT_EQ(e.get_velocity_slices(), 1u);
  e.set_mirror_charge_tolerance(-1);
  e.set_mirror_charge_tolerance(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(e.get_mirror_charge_tolerance(), 0.01);
  e.set_smooth(std::numeric_limits<double>::infinity());
  EXPECT_EQ(e.get_smooth(), 0.0);
  EXPECT_TRUE(std::isnan(e.get_mirror()(0, 0)));
  e.set_mirror(0.1);
  EXPECT_EQ(e.get_mirror(), (MatrixNd(1, 7) << 0, 0, 100, 1, 0, 0, 0).finished());
  e.set_mirror(0.001, 0.002, 0.003, 0.3, 0.2, 0.1);
  const MatrixNd m = e.get_mirror();
  PIC f;
  f.set_mirror(m);
  EXPECT_EQ(f.get_mirror(), m);
  EXPECT_EQ(test_support::shape_error_of([&] { f.set_mirror(MatrixNd(Eigen::Index(1), Eigen::Index(3), 1.0)); }),
            "a mirror is given by 1 value (z [m]) or 7 (x, y, z [mm] and a quaternion w, x, y, z), got a 1 x 3 matrix");
  EXPECT_EQ(f.get_mirror(), m);
  MatrixNd q = m;
  q(0, 3) *= 2, q(0, 4) *= 2, q(0, 5) *= 2, q(0, 6) *= 2;   // normalised
  f.set_mirror(q);
  EXPECT_NEAR(f.get_mirror()(0, 3), m(0, 3), 1e-15);
  e.set_smooth(1.5);
  e.set_velocity_slices(3);
  PIC copy(e);
  EXPECT_EQ(copy.get_Nx(), 8u);
  EXPECT_EQ(copy.get_smooth(), 1.5);
  EXPECT_EQ(copy.get_velocity_slices(), 3u);
  EXPECT_EQ(copy.get_mirror(), e.get_mirror());
  SpaceCharge_PIC_LongCylinder pipe(8, 8, 8, 0.02);
  EXPECT_EQ(pipe.get_aperture(), 0.02);
  pipe.set_aperture(-1);
  EXPECT_EQ(pipe.get_aperture(), 0.02);
  HLV::quiet = false;
  const std::vector<double> v = linspace(5, 0, 1);
  EXPECT_EQ(v, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
}

TEST(SpaceChargePIC, DegenerateBunchesGiveZeroForces)
{
  PIC e(8, 8, 8);
  EXPECT_EQ(e.compute_force(Bunch6dT()).rows(), 0);
  Bunch6dT one(1);
  one.get_particle(0) = proton_at(0, 0, 0);
  EXPECT_EQ(e.compute_force(one), MatrixNd::Zero(1, 3));
  Bunch6dT point(3);
  for (size_t i = 0; i < 3; ++i)
    point.get_particle(i) = proton_at(1, 2, 3);
  EXPECT_EQ(e.compute_force(point), MatrixNd::Zero(3, 3));
  // A flat bunch: no force across it, and nothing NaN; a NaN particle is lost (a NaN row).
  Bunch6dT flat(4);
  flat.get_particle(0) = proton_at(0, 0, 0);
  flat.get_particle(1) = proton_at(1, 0, 0);
  flat.get_particle(2) = proton_at(0, 0, 1);
  flat.get_particle(3) = proton_at(std::nan(""), 0, 0);
  const MatrixNd F = e.compute_force(flat);
  EXPECT_TRUE(F.topRows(3).allFinite());
  EXPECT_NEAR(F(0, 1), 0.0, 1e-12 * std::fabs(F(0, 0)));
  EXPECT_TRUE(F.row(3).array().isNaN().all());
}

TEST(SpaceChargePIC, UniformSphereAtRest)
{
  // R = 1 mm, 1 nC: inside, F = K q(r)/r^2 = 8.988 r MeV/m (r in mm) for a unit charge.
  const double charge = 1e-9 * 6.241509074460763e18;
  const Bunch6dT b = uniform_sphere(20000, 1.0, charge);
  PIC e(32, 32, 32);
  const MatrixNd F = e.compute_force(b);
  double sum = 0.0;
  int count = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const ParticleT &p = b.get_particle(i);
    const double r = std::sqrt(p.X * p.X + p.Y * p.Y + p.Z * p.Z);
    if (r > 0.4 && r < 0.6) {
      sum += (F(Eigen::Index(i), 0) * p.X + F(Eigen::Index(i), 1) * p.Y + F(Eigen::Index(i), 2) * p.Z) / r;
      ++count;
    }
  }
  // The mean over the shell around r = 0.5 mm.
  EXPECT_NEAR(sum / count / 0.5 * 0.5, K * charge * 0.125 / 0.25, 0.05 * 4.494);
}

TEST(SpaceChargePIC, AgreesWithP2POnARelativisticBunch)
{
  const Bunch6dT b = gaussian_bunch(2000, 5.0, 1e8);
  PIC pic(32, 32, 32);
  SpaceCharge_P2P p2p;
  const MatrixNd Fpic = pic.compute_force(b), Fp2p = p2p.compute_force(b);
  const StaticVector<3> kpic = focusing(b, Fpic), kp2p = focusing(b, Fp2p);
  for (int a = 0; a < 3; ++a)
    EXPECT_NEAR(kpic[a], kp2p[a], 0.1 * std::fabs(kp2p[a])) << a;
  // Slicing by velocity changes little for a bunch of small energy spread.
  pic.set_velocity_slices(4);
  EXPECT_LT(rms(pic.compute_force(b) - Fpic), 0.1 * rms(Fpic));
}

TEST(SpaceCharge, ResultsDoNotDependOnTheThreadCount)
{
  const Bunch6dT b = gaussian_bunch(3000, 5.0, 1e8);
  PIC pic(16, 16, 16);
  SpaceCharge_P2P p2p;
  for (SpaceCharge *e : {static_cast<SpaceCharge *>(&pic), static_cast<SpaceCharge *>(&p2p)}) {
    const size_t saved = HLV::number_of_threads;
    HLV::number_of_threads = 1;
    const MatrixNd one = e->compute_force(b);
    HLV::number_of_threads = std::max<size_t>(HLV::max_number_of_threads, 3);
    const MatrixNd all = e->compute_force(b);
    HLV::number_of_threads = 5;
    const MatrixNd five = e->compute_force(b);
    HLV::number_of_threads = saved;
    EXPECT_EQ(one, all);
    EXPECT_EQ(one, five);
    EXPECT_EQ(e->compute_force(b), all);   // no force carried over between calls
  }
}

// Enough particles for the deposit's sort to run in several blocks, with the cathode's
// images (twice the records) and two velocity slices: still the same bits on any number
// of threads.
TEST(SpaceChargePIC, LargeBunchWithImagesDoesNotDependOnTheThreadCount)
{
  Bunch6dT b = gaussian_bunch(40000, 5.0, 1e8);
  for (size_t i = 0; i < b.size(); ++i)
    b.get_particle(i).Z += 3.0;   // mostly in front of the plane, a few behind it
  PIC pic(8, 8, 8);
  pic.set_mirror(0.0);
  pic.set_mirror_charge_tolerance(0.0);
  pic.set_velocity_slices(2);
  const size_t saved = HLV::number_of_threads;
  MatrixNd F[3];
  const size_t threads[3] = {1, 3, 8};
  for (int n = 0; n < 3; ++n) {
    HLV::number_of_threads = threads[n];
    F[n] = pic.compute_force(b);
  }
  HLV::number_of_threads = saved;
  ASSERT_GT(F[0].col(2).array().isNaN().count(), 0);   // some behind the plane
  auto nan_as_inf = [](const MatrixNd &M) -> MatrixNd {
    return M.array().isNaN().select(std::numeric_limits<double>::infinity(), M);
  };
  for (int n = 1; n < 3; ++n)
    EXPECT_EQ(nan_as_inf(F[n]), nan_as_inf(F[0])) << threads[n] << " threads";
}

// Meshes with fewer (x, y) lines than threads, odd sizes, and a bunch at a common
// position as well as one at a common time: the same bits on any number of threads.
TEST(SpaceChargePIC, SmallAndOddMeshesDoNotDependOnTheThreadCount)
{
  const Bunch6dT bt = gaussian_bunch(5000, 5.0, 1e8);
  Bunch6d b(bt.size());
  for (size_t i = 0; i < b.size(); ++i) {
    const ParticleT &q = bt.get_particle(i);
    Particle &p = b.get_particles()[i];
    p.mass = q.mass, p.Q = q.Q, p.N = q.N, p.Pc = q.Pz;
    p.x = q.X, p.y = q.Y, p.t = q.Z, p.xp = 1000.0 * q.Px / q.Pz, p.yp = 1000.0 * q.Py / q.Pz;
  }
  struct Mesh {
    size_t nx, ny, nz;
  };
  const size_t saved = HLV::number_of_threads;
  for (const Mesh m : {Mesh{4, 4, 4}, Mesh{5, 7, 6}, Mesh{17, 4, 9}}) {
    PIC pic(m.nx, m.ny, m.nz);
    MatrixNd F[3], G[3];
    const size_t threads[3] = {1, 3, 8};
    for (int n = 0; n < 3; ++n) {
      HLV::number_of_threads = threads[n];
      F[n] = pic.compute_force(bt);
      G[n] = pic.compute_force(b);
    }
    ASSERT_GT(F[0].cwiseAbs().maxCoeff(), 0.0);
    ASSERT_GT(G[0].cwiseAbs().maxCoeff(), 0.0);
    for (int n = 1; n < 3; ++n) {
      EXPECT_EQ(F[n], F[0]) << m.nx << "x" << m.ny << "x" << m.nz << ", " << threads[n] << " threads";
      EXPECT_EQ(G[n], G[0]) << m.nx << "x" << m.ny << "x" << m.nz << ", " << threads[n] << " threads";
    }
  }
  HLV::number_of_threads = saved;
}

// A bunch whose particles all have one beta_z makes a single slice whatever the number
// of slices asked for; the one-slice kick finds the slice's velocity as it reads the
// particles, the sliced kick in a pass of its own: both must give the same bits.
TEST(SpaceChargePIC, OneSliceAndOneOccupiedSliceAgree)
{
  Bunch6dT b = gaussian_bunch(20000, 5.0, 1e8);
  for (size_t i = 0; i < b.size(); ++i) {
    ParticleT &p = b.get_particle(i);
    p.Px = p.Py = 0.0, p.Pz = 5.0;
    p.N *= 1.0 + 0.5 * double(i % 3);   // uneven populations weigh the mean velocity
  }
  b.get_particle(7).X = std::numeric_limits<double>::quiet_NaN();
  PIC pic(16, 16, 16);
  const MatrixNd one = pic.compute_force(b);
  pic.set_velocity_slices(3);
  const MatrixNd sliced = pic.compute_force(b);
  auto nan_as_inf = [](const MatrixNd &M) -> MatrixNd {
    return M.array().isNaN().select(std::numeric_limits<double>::infinity(), M);
  };
  ASSERT_GT(one.cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(nan_as_inf(one), nan_as_inf(sliced));
}

TEST(SpaceChargePIC, CathodeMirror)
{
  Bunch6dT b = gaussian_bunch(2000, 5.0, 1e8);
  PIC plain(16, 16, 16), mirrored(16, 16, 16);
  // Far from the plane (beyond the tolerance) and unturned: no images, same forces.
  mirrored.set_mirror(-1.0);
  const MatrixNd F0 = plain.compute_force(b), F1 = mirrored.compute_force(b);
  EXPECT_LT((F1 - F0).cwiseAbs().maxCoeff(), 1e-12 * F0.cwiseAbs().maxCoeff());
  // The bunch across the plane: the particles behind it are lost.
  mirrored.set_mirror(0.0);
  const MatrixNd F2 = mirrored.compute_force(b);
  for (size_t i = 0; i < b.size(); ++i)
    EXPECT_EQ(std::isnan(F2(Eigen::Index(i), 0)), b.get_particle(i).Z < 0) << i;
  // The bunch in front of the plane, with images: they draw it towards the plane.
  for (size_t i = 0; i < b.size(); ++i)
    b.get_particle(i).Z += 10.0;
  mirrored.set_mirror_charge_tolerance(0.0);
  const MatrixNd F4 = mirrored.compute_force(b), F5 = plain.compute_force(b);
  ASSERT_TRUE(F4.allFinite());
  EXPECT_LT((F4 - F5).col(2).mean(), -0.01 * F5.col(2).cwiseAbs().mean());
  mirrored.set_mirror_charge_tolerance(0.01);
  for (size_t i = 0; i < b.size(); ++i)
    b.get_particle(i).Z -= 10.0;
  // A turned mirror turns the forces: a plane normal along x, far away, changes nothing.
  mirrored.set_mirror(-1.0, 0.0, 0.0, 0.0, 0.0, M_PI / 2);
  const MatrixNd F3 = mirrored.compute_force(b);
  EXPECT_LT((F3 - F0).cwiseAbs().maxCoeff(), 1e-6 * F0.cwiseAbs().maxCoeff());
  // A Bunch6d ignores the mirror.
  mirrored.set_mirror(0.0);
  Bunch6d b6(2);
  for (int i = 0; i < 2; ++i) {
    Particle &p = b6.get_particles()[size_t(i)];
    p.mass = protonmass, p.Q = 1, p.N = 1e6, p.x = i, p.y = 0.3 * i, p.Pc = 10;
  }
  EXPECT_EQ(mirrored.compute_force(b6), plain.compute_force(b6));
}

TEST(SpaceChargePIC, BoundedEnginesScreenTheField)
{
  const Bunch6dT b = gaussian_bunch(2000, 5.0, 1e8);
  PIC free(16, 16, 16);
  SpaceCharge_PIC_LongCylinder pipe(16, 16, 16, 0.005);
  SpaceCharge_PIC_HorizontalPlates plates(16, 16, 16, 0.003);
  const MatrixNd F0 = free.compute_force(b), Fp = pipe.compute_force(b), Fh = plates.compute_force(b);
  ASSERT_TRUE(Fp.allFinite());
  ASSERT_TRUE(Fh.allFinite());
  // In the rest frame the bunch is a long line: walls a few sigma away screen its
  // longitudinal field and leave the transverse one nearly as it is.
  EXPECT_LT(rms(Fp.col(2)), 0.8 * rms(F0.col(2)));
  EXPECT_LT(rms(Fh.col(2)), 0.9 * rms(F0.col(2)));
  EXPECT_NEAR(rms(Fp.col(0)), rms(F0.col(0)), 0.2 * rms(F0.col(0)));
  EXPECT_NEAR(rms(Fh.col(0)), rms(F0.col(0)), 0.2 * rms(F0.col(0)));
}

// One particle that cannot be placed (a non-finite position or momentum) is lost, and one
// far away (1e10 mm) is left out of the mesh: in every engine the others' forces are those
// of the bunch without it.  The far one receives the field of the others as a point
// charge: the direct sum's force on it.
TEST(SpaceCharge, ABadParticleDoesNotSpoilTheOthers)
{
  const Bunch6dT clean = gaussian_bunch(2000, 5.0, 1e8);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Fault {
    const char *name;
    std::function<void(ParticleT &)> spoil;
    bool lost;
  } faults[] = {
    {"far", [](ParticleT &p) { p.X = 1e10; }, false},
    {"NaN X", [&](ParticleT &p) { p.X = nan; }, true},
    {"infinite Z", [&](ParticleT &p) { p.Z = inf; }, true},
    {"NaN Px", [&](ParticleT &p) { p.Px = nan; }, true},
  };
  struct Engine {
    const char *name;
    std::function<std::shared_ptr<SpaceCharge>()> make;
  } engines[] = {
    {"free space", [] { return std::make_shared<PIC>(16, 16, 16); }},
    {"pipe", [] { return std::make_shared<SpaceCharge_PIC_LongCylinder>(16, 16, 16, 0.02); }},
    {"plates", [] { return std::make_shared<SpaceCharge_PIC_HorizontalPlates>(16, 16, 16, 0.02); }},
    {"direct sum", [] { return std::make_shared<SpaceCharge_P2P>(); }},
  };
  // The clean bunch without particle 0, in the same order.
  Bunch6dT rest(clean.size() - 1);
  for (size_t i = 1; i < clean.size(); ++i)
    rest.get_particle(i - 1) = clean.get_particle(i);
  for (const Engine &e : engines)
    for (const Fault &f : faults) {
      Bunch6dT b = clean;
      f.spoil(b.get_particle(0));
      const MatrixNd F = e.make()->compute_force(b), G = e.make()->compute_force(rest);
      const MatrixNd others = F.bottomRows(G.rows());
      ASSERT_TRUE(others.allFinite()) << e.name << ", " << f.name;
      EXPECT_LT(rms(others - G), 1e-3 * rms(G)) << e.name << ", " << f.name;
      EXPECT_EQ(F.row(0).array().isNaN().all(), f.lost) << e.name << ", " << f.name;
      if (!f.lost) {
        const MatrixNd direct = SpaceCharge_P2P().compute_force(b);
        EXPECT_NEAR(F(0, 0), direct(0, 0), 1e-6 * std::fabs(direct(0, 0))) << e.name;
      }
    }
}

// A coasting bunch, a bunch with a far outlier and a bunch near the cathode with its
// images: the same bits on any number of threads.
TEST(SpaceChargePIC, PeriodsOutliersAndImagesDoNotDependOnTheThreadCount)
{
  struct Case {
    const char *name;
    std::function<void(Bunch6dT &, PIC &)> prepare;
  } cases[] = {
    {"coasting", [](Bunch6dT &b, PIC &) { b.set_coasting(6.0); }},
    {"outlier", [](Bunch6dT &b, PIC &) { b.get_particle(5).Y = 1e4; }},
    {"images", [](Bunch6dT &b, PIC &e) {
       for (size_t i = 0; i < b.size(); ++i)
         b.get_particle(i).Z += 12.0;
       e.set_mirror(0.0);
       e.set_mirror_charge_tolerance(0.0);
     }},
  };
  const size_t saved = HLV::number_of_threads;
  for (const Case &c : cases) {
    Bunch6dT b = gaussian_bunch(5000, 5.0, 1e8);
    PIC e(12, 10, 14);
    c.prepare(b, e);
    MatrixNd F[3];
    const size_t threads[3] = {1, 3, 8};
    for (int n = 0; n < 3; ++n) {
      HLV::number_of_threads = threads[n];
      F[n] = e.compute_force(b);
    }
    ASSERT_TRUE(F[0].allFinite()) << c.name;
    for (int n = 1; n < 3; ++n)
      EXPECT_EQ(F[n], F[0]) << c.name << ", " << threads[n] << " threads";
  }
  HLV::number_of_threads = saved;
}
