// A coasting beam that fills its period: the particle-in-cell force along a uniform round
// beam is the closed form of an infinite uniform cylinder everywhere, next to the period's
// ends as in its middle.
#include "spacecharge/SpaceCharge_PIC.hh"
#include "spacecharge/space_charge_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

namespace {

constexpr double K = 1.439964485044516e-9;

using space_charge_test::Lcg;
using space_charge_test::protonmass;

// n protons uniform in a cylinder of radius a [mm] over one period L [mm], all with Pz.
Bunch6dT coasting_cylinder(size_t n, double a, double L, double charge, double Pz)
{
  Lcg rng(77);
  Bunch6dT b(n);
  for (size_t i = 0; i < n; ++i) {
    ParticleT &p = b.get_particle(i);
    const double r = a * std::sqrt(rng.uniform()), phi = 2 * M_PI * rng.uniform();
    p.mass = protonmass, p.Q = 1, p.N = charge / double(n);
    p.X = r * std::cos(phi), p.Y = r * std::sin(phi), p.Z = L * (rng.uniform() - 0.5), p.Pz = Pz;
  }
  b.set_coasting(L);
  return b;
}

} // namespace

TEST(CoastingBeam, UniformBeamFillingItsPeriodGetsTheCylindersForceAlongIt)
{
  const double a = 1.0, L = 10.0, charge = 1e9;
  struct Case {
    const char *name;
    double Pz;
    std::shared_ptr<SpaceCharge> engine;
  } cases[] = {
    {"free space, at rest", 0.0, std::make_shared<SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>>(16, 16, 16)},
    {"free space, moving", 1000.0, std::make_shared<SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>>(16, 16, 16)},
    {"pipe, at rest", 0.0, std::make_shared<SpaceCharge_PIC_LongCylinder>(16, 16, 16, 0.004)},
  };
  for (const Case &c : cases) {
    const Bunch6dT b = coasting_cylinder(20000, a, L, charge, c.Pz);
    const MatrixNd F = c.engine->compute_force(b);
    // Inside the beam F_r = 2 K lambda r / a^2, lambda = charge / L, less the magnetic
    // part (1 / gamma^2); no force along it.  Near the period's ends (the outer sixteenths)
    // and in its middle half.
    const double g2 = 1.0 + std::pow(c.Pz / protonmass, 2);
    double err[2] = {}, ref[2] = {}, along[2] = {};
    for (size_t i = 0; i < b.size(); ++i) {
      const ParticleT &p = b.get_particle(i);
      const double r = std::hypot(p.X, p.Y);
      const bool end = std::fabs(p.Z) > 7.0 / 16.0 * L, middle = std::fabs(p.Z) < L / 4;
      if (r > 0.8 * a || !(end || middle))
        continue;
      const double exact = 2 * K * charge / L * r / (a * a) / g2;
      const double Fr = (F(Eigen::Index(i), 0) * p.X + F(Eigen::Index(i), 1) * p.Y) / r;
      err[end] += std::pow(Fr - exact, 2);
      along[end] += std::pow(F(Eigen::Index(i), 2), 2);
      ref[end] += exact * exact;
    }
    for (int region = 0; region < 2; ++region) {
      EXPECT_LT(std::sqrt(err[region] / ref[region]), 0.05) << c.name << (region ? ", ends" : ", middle");
      EXPECT_LT(std::sqrt(along[region] / ref[region]), 0.05) << c.name << (region ? ", ends" : ", middle");
    }
  }
}
