#include "core/Settings.hh"
#include "spacecharge/SpaceCharge_Field.hh"
#include "spacecharge/SpaceCharge_PIC.hh"
#include "support/test_support.hh"
#include "spacecharge/space_charge_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

using space_charge_test::protonmass;
constexpr double four_pi_eps0 = 694.4615417756247;   // e m/(V mm^2)

// n protons uniformly in a sphere of radius R [mm], `charge` e in all, moving with Pz.
Bunch6dT sphere(size_t n, double R, double charge, double Pz = 0.0)
{
  return space_charge_test::uniform_sphere(n, R, charge, 4242, 0.0, Pz);
}

} // namespace

TEST(SpaceChargeField, UniformSphereAtRest)
{
  const double charge = 1e-9 * 6.241509074460763e18;
  const Bunch6dT b = sphere(20000, 1.0, charge);
  const SpaceCharge_Field field(b, 32, 32, 32);
  ASSERT_FALSE(field.is_empty());
  // Inside: the mesh model, against the PIC engine's force on the same bunch (a proton's
  // force in MeV/m is its field in MV/m).
  SpaceCharge_PIC<GreensFunction::IntegratedCoulomb> pic(32, 32, 32);
  const MatrixNd F = pic.compute_force(b);
  double worst = 0.0, scale = 0.0;
  for (size_t i = 0; i < b.size(); i += 97) {
    const ParticleT &p = b.get_particle(i);
    const StaticVector<3> E = field.get_field(p.X, p.Y, p.Z, 0.0).first;
    for (int a = 0; a < 3; ++a) {
      worst = std::max(worst, std::fabs(E[a] * 1e-6 - F(Eigen::Index(i), a)));
      scale = std::max(scale, std::fabs(F(Eigen::Index(i), a)));
    }
  }
  EXPECT_LT(worst, 0.1 * scale);
  // Outside: the multipole series (far) and the source sum (near) give the Coulomb sum of
  // the particles, and far away the point charge's field.
  for (const StaticVector<3> &r :
       {StaticVector<3>(5, 0, 0), StaticVector<3>(0, -4, 0), StaticVector<3>(2, 2, 6), StaticVector<3>(1.245, 0, 0)}) {
    StaticVector<3> sum;
    for (size_t i = 0; i < b.size(); ++i) {
      const ParticleT &p = b.get_particle(i);
      const StaticVector<3> d = r - StaticVector<3>(p.X, p.Y, p.Z);
      sum += (p.Q * p.N / (four_pi_eps0 * std::pow(norm(d), 3))) * d;
    }
    const StaticVector<3> E = field.get_field(r[0], r[1], r[2], 0.0).first;
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(E[a], sum[a], 1e-6 * norm(sum));
  }
  const StaticVector<3> far = field.get_field(0, 0, 30, 0.0).first;
  EXPECT_NEAR(far[2], charge / (four_pi_eps0 * 900), 1e-4 * charge / (four_pi_eps0 * 900));
  // Time plays no part; a clone answers alike and outlives its source.
  EXPECT_EQ(field.get_field(5, 0, 0, 0.0), field.get_field(5, 0, 0, 123.0));
  auto source = std::make_shared<SpaceCharge_Field>(field);
  const std::shared_ptr<Element> clone = source->clone();
  source.reset();
  auto *copy = dynamic_cast<SpaceCharge_Field *>(clone.get());
  ASSERT_NE(copy, nullptr);
  for (const double x : {0.3, 3.0})
    EXPECT_EQ(copy->get_field(x, 0.2, 0.1, 0.0), field.get_field(x, 0.2, 0.1, 0.0));
  copy->set_length(1.0);
  EXPECT_EQ(copy->get_length(), 0.0);
}

TEST(SpaceChargeField, ChargeAndVelocityQueries)
{
  const double charge = 1e9;
  const Bunch6dT b = sphere(20000, 1.0, charge, 100.0);   // beta_z = 0.106
  const SpaceCharge_Field_LongCylinder field(b, 16, 16, 16, 1, 0.02);
  EXPECT_EQ(field.get_aperture(), 0.02);
  // The density integrates to the bunch's charge.
  double total = 0.0;
  const int n = 40;
  const double h = 3.0 / n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k)
        total += field.get_Q(-1.5 + (i + 0.5) * h, -1.5 + (j + 0.5) * h, -1.5 + (k + 0.5) * h) * h * h * h;
  EXPECT_NEAR(total, charge, 0.02 * charge);
  const double beta = 100.0 / std::hypot(100.0, protonmass);
  EXPECT_NEAR(field.get_V(0.1, 0.2, 0.3)[2], beta, 1e-12);
  EXPECT_EQ(field.get_Q(10, 0, 0), 0.0);
  EXPECT_EQ(field.get_V(10, 0, 0), StaticVector<3>());
  const VectorNd x = VectorNd::LinSpaced(5, -0.5, 0.5), zero = VectorNd::Zero(5);
  const MatrixNd Q = field.get_Q(x, zero, zero);
  ASSERT_EQ(Q.rows(), 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Q(i, 0), field.get_Q(x[i], 0, 0));
  EXPECT_EQ(test_support::shape_error_of([&] { field.get_V(x, zero, VectorNd::Zero(4)); }),
            "the vectors 'x', 'y', and 'z' must have the same number of elements, got 5, 5 and 4");
}

TEST(SpaceChargeField, LineChargesAboveTheGammaThreshold)
{
  const Bunch6dT b = sphere(4000, 1.0, 1e9, 1e8);   // gamma above 10^5
  const SpaceCharge_Field field(b, 16, 16, 16);
  // Beside the bunch, outside the mesh: a line-charge field, no Ez, B = beta x E / c.
  const auto [E, B] = field.get_field(6.0, 0.0, 0.0, 0.0);
  EXPECT_GT(E[0], 0.0);
  EXPECT_EQ(E[2], 0.0);
  EXPECT_NEAR(B[1], E[0] / 299792458.0, 1e-9 * E[0] / 299792458.0);
  EXPECT_EQ(B[2], 0.0);
  // Farther out the field falls like 1/r.
  const double E12 = field.get_field(12.0, 0.0, 0.0, 0.0).first[0];
  EXPECT_NEAR(E12 / E[0], 0.5, 0.01);
  // Beyond the mesh's z planes there is no field.
  EXPECT_EQ(field.get_field(6.0, 0.0, 50.0, 0.0).first, StaticVector<3>());
}

TEST(SpaceChargeField, EmptyAndRefusedFields)
{
  const SpaceCharge_Field none;
  EXPECT_TRUE(none.is_empty());
  EXPECT_EQ(none.get_field(0, 0, 0, 0).first, StaticVector<3>());
  const SpaceCharge_Field from_empty(Bunch6dT(), 16, 16, 16);
  EXPECT_TRUE(from_empty.is_empty());
  EXPECT_THROW(SpaceCharge_Field(sphere(10, 1.0, 1.0), 7, 16, 16), std::invalid_argument);
  // One particle: a minimum extent, finite fields, no NaN index; 0 slices asked for is one.
  const SpaceCharge_Field single(sphere(1, 1.0, 1.0), 16, 16, 16, 0);
  const auto [E, B] = single.get_field(3, 0, 0, 0);
  EXPECT_TRUE(std::isfinite(E[0]) && E[0] > 0.0);
}
