/*
 * Checks rotations, frames and Lorentz boosts against values worked out by hand and against
 * identities that must hold for arbitrary input. The random cases come from generators with fixed
 * seeds, so a failure repeats exactly. Comparisons carry an absolute tolerance for rounding,
 * except where the input is trivial, such as zero angles or zero velocity, and the result has to
 * be exact.
 */
#include "core/Frame.hh"
#include "core/Lorentz.hh"

#include <gtest/gtest.h>
#include <random>

namespace {

// The tolerance is absolute, so the default suits components of order one; callers pass a looser
// one where more rounding piles up.
void expect_near(const StaticVector<3> &a, const StaticVector<3> &b, double tol = 1e-14)
{
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

} // namespace

TEST(Rotation, QuarterTurnsAboutEachAxis)
{
  const double h = M_PI / 2;
  // The angle order is fixed here: the first turns x into y (about z), the second z into x (about
  // y), the third y into z (about x).
  expect_near(Rotation(h, 0, 0) * Vector3d(1, 0, 0), Vector3d(0, 1, 0));
  expect_near(Rotation(0, h, 0) * Vector3d(0, 0, 1), Vector3d(1, 0, 0));
  expect_near(Rotation(0, 0, h) * Vector3d(0, 1, 0), Vector3d(0, 0, 1));
  EXPECT_EQ(Quaternion(Rotation(0, 0, 0)), Quaternion(1, 0, 0, 0));
}

TEST(Rotation, ThreeAnglesActAboutXThenYThenZ)
{
  const double a = 0.3, b = -1.1, c = 2.0;
  const Vector3d v(0.2, -0.7, 1.3);
  // The innermost factor acts first: c about x, then b about y, then a about z. Swapping the
  // nesting would give another rotation, since turns about different axes do not commute.
  const Vector3d step = Rotation(a, 0, 0) * (Rotation(0, b, 0) * (Rotation(0, 0, c) * v));
  expect_near(Rotation(a, b, c) * v, step);
  // Dividing a vector by a rotation applies the inverse rotation.
  expect_near((Rotation(a, b, c) * v) / Rotation(a, b, c), v);
}

TEST(Rotation, BetweenTwoDirections)
{
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int k = 0; k < 50; ++k) {
    // Both vectors are scaled to unit length because a rotation keeps length: u1 can only land on
    // u2 if their norms agree.
    Vector3d u1(u(gen), u(gen), u(gen)), u2(u(gen), u(gen), u(gen));
    u1 /= norm(u1);
    u2 /= norm(u2);
    expect_near(Rotation(Axis(u1), Axis(u2)) * u1, u2, 1e-12);
  }
  // Opposite directions: a half turn about an axis perpendicular to them.
  for (int k = 0; k < 50; ++k) {
    Vector3d v(u(gen), u(gen), u(gen));
    v /= norm(v);
    expect_near(Rotation(Axis(v), Axis(-v)) * v, -v, 1e-12);
  }
  expect_near(Rotation(Axis(0, 0), Axis(M_PI, 0)) * Vector3d(0, 0, 1), Vector3d(0, 0, -1));
  const Rotation same(Axis(Vector3d(0, 0, 1)), Axis(Vector3d(0, 0, 1)));
  EXPECT_EQ(Quaternion(same), Quaternion(1, 0, 0, 0));
  // Nearly parallel directions must not round into a NaN rotation.
  const Rotation near(Axis(0.3, 0.2), Axis(0.3, 0.2 + 1e-17));
  EXPECT_FALSE(std::isnan(near.w));
}

TEST(Axis, AnglesOfSpecialVectors)
{
  // A zero vector has no direction and reads as theta 0, phi 0; on the z axis phi is undetermined
  // and is 0 as well.
  const struct { Vector3d v; double theta, phi; } cases[] = {
    {{0, 0, 0}, 0, 0}, {{0, 0, -1}, M_PI, 0}, {{0, 1, 0}, M_PI / 2, M_PI / 2}};
  for (const auto &c : cases) {
    const Axis a(c.v);
    EXPECT_DOUBLE_EQ(a.theta, c.theta);
    EXPECT_DOUBLE_EQ(a.phi, c.phi);
  }
}

TEST(Frame, CompositionIsUndoneByDivision)
{
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-3, 3);
  for (int k = 0; k < 20; ++k) {
    const Frame F(u(gen), u(gen), u(gen), u(gen), u(gen), u(gen));
    const Frame F2(u(gen), u(gen), u(gen), u(gen), u(gen), u(gen));
    Frame G = F2 * F;
    // Division takes off the left factor: G = F2 * F, so G / F2 is F again, not F2.
    G /= F2;
    expect_near(G.origin, F.origin, 1e-12);
    EXPECT_NEAR(G.rotation.w, F.rotation.w, 1e-14);
    EXPECT_NEAR(G.rotation.z, F.rotation.z, 1e-14);
    const Vector3d p(u(gen), u(gen), u(gen));
    expect_near((F * Frame(p)).origin / F, p, 1e-12);
  }
}

TEST(StaticMatrix, NineValuesAreRowMajor)
{
  const StaticMatrix<3, 3> m(0, 1, 2, 3, 4, 5, 6, 7, 8);
  EXPECT_EQ(m(1, 0), 3.0);
}

TEST(Lorentz, BoostAlongZ)
{
  // With beta 0.6, gamma is 1 / sqrt(1 - 0.36) = 1.25. Component 0 is time: (1, 0, 0, 0) gets z =
  // 1.25 * (0 - 0.6) = -0.75, and (1.25, 0, 0, 0.75) returns to time 1.25 * (1.25 - 0.45) = 1 and
  // z = 0.
  const Vector3d beta(0, 0, 0.6);
  const StaticVector<4> r1 = HLV::lorentz_boost(beta, StaticVector<4>(1.0, 0.0, 0.0, 0.0));
  const StaticVector<4> r2 = HLV::lorentz_boost(beta, StaticVector<4>(1.25, 0.0, 0.0, 0.75));
  EXPECT_NEAR(r1[0], 1.25, 1e-15);
  EXPECT_NEAR(r1[3], -0.75, 1e-15);
  EXPECT_NEAR(r2[0], 1.0, 1e-15);
  EXPECT_NEAR(r2[3], 0.0, 1e-15);
  const StaticVector<4> X(2.0, 1.0, -1.0, 3.0);
  // Equality is exact here; a formula that divides by beta squared without treating zero apart
  // would give 0/0.
  EXPECT_EQ(HLV::lorentz_boost(Vector3d(0, 0, 0), X), X);
  EXPECT_EQ(HLV::lorentz_boost_matrix(Vector3d(0, 0, 0)), (StaticMatrix<4, 4>::identity()));
}

TEST(Lorentz, MatrixAgreesWithBoost)
{
  std::mt19937 gen(11);
  // Components within 0.5 keep beta squared at or below 0.75, so the speed stays under 1 and gamma
  // does not exceed 2.
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  for (int k = 0; k < 30; ++k) {
    const Vector3d beta(u(gen), u(gen), u(gen));
    const StaticVector<4> X(u(gen), u(gen), u(gen), u(gen));
    const StaticVector<4> a = HLV::lorentz_boost(beta, X);
    const StaticVector<4> b = HLV::lorentz_boost_matrix(beta) * X;
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(a[i], b[i], 1e-14);
  }
}

TEST(Lorentz, VelocityAddition)
{
  const Vector3d v(0.1, 0.2, 0.3);
  EXPECT_EQ(HLV::relativistic_velocity_addition(Vector3d(0, 0, 0), v), v);
  // Parallel velocities add as (0.5 + 0.5) / (1 + 0.25) = 0.8.
  expect_near(HLV::relativistic_velocity_addition(Vector3d(0.5, 0, 0), Vector3d(0.5, 0, 0)),
              Vector3d(0.8, 0, 0), 1e-15);
  const Vector3d u(0.4, -0.3, 0.1), w(-0.2, 0.5, 0.6);
  // Swapping the operands changes the direction of the sum but not its length, so only the norms
  // are compared.
  EXPECT_NEAR(norm(HLV::relativistic_velocity_addition(u, w)),
              norm(HLV::relativistic_velocity_addition(w, u)), 1e-14);
}
