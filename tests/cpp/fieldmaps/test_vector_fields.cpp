/*
 * Checks sampled 3D vector fields, the potentials integrated from them, and the curl-free and
 * divergence-free fields rebuilt from such potentials. Analytic fields are sampled on one shared
 * grid, then values, Jacobians and curls are compared with the exact ones. Tolerances and test
 * points follow from what the spline and the path integrals can reproduce, so a new field needs
 * its own choice of both. The last tests demand exact equality, between thread counts and between
 * two ways to get a spline gradient.
 */
#include "fieldmaps/VectorField.hh"
#include "fieldmaps/VectorField_curlFree.hh"
#include "fieldmaps/VectorField_divFree.hh"
#include "fieldmaps/SplineGradient.hh"

#include "fieldmap_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

// Grid: 9 x 8 x 7 nodes, origin (-2, 1), steps (0.5, 0.25, 1.5).
constexpr size_t NX = 9, NY = 8, NZ = 7;
// z has no origin and starts at 0. The last nodes lie at x = -2 + 8 * 0.5 = 2, y = 1 + 7 * 0.25 =
// 2.75 and z = 6 * 1.5 = 9.
constexpr double X0 = -2.0, Y0 = 1.0, HX = 0.5, HY = 0.25, HZ = 1.5;

// f takes physical coordinates; the lambda turns node indices into them.
template <typename F>
Mesh3d sampled(F f)
{
  return mesh_of(NX, NY, NZ, [&](double i, double j, double k) { return f(X0 + i * HX, Y0 + j * HY, k * HZ); });
}

struct Point {
  double x, y, z;
};
// Interior points (off the first and last cells, where the spline is exact for quadratics)
// and boundary-cell points.
const Point interior[] = {{-1.1, 1.6, 2.2}, {0.3, 1.9, 4.1}, {0.9, 2.0, 6.0}};
// The first and last points are opposite corners of the grid, so both bounds must count as inside.
const Point anywhere[] = {{-2.0, 1.0, 0.0}, {-1.8, 1.1, 0.4}, {1.9, 2.7, 8.9}, {2.0, 2.75, 9.0}};

} // namespace

TEST(VectorField, RotationHasCurlTwiceItsRateEverywhereInside)
{
  const double w = 0.8;
  const VectorField V(sampled([&](double, double y, double) { return -w * y; }),
                      sampled([&](double x, double, double) { return w * x; }), sampled([](double, double, double) { return 0.0; }),
                      X0, Y0, HX, HY, HZ);
  for (const Point p : anywhere) {
    const StaticVector<3> c = V.curl(p.x, p.y, p.z);
    EXPECT_NEAR(c[0], 0.0, 1e-12);
    EXPECT_NEAR(c[1], 0.0, 1e-12);
    EXPECT_NEAR(c[2], 2 * w, 1e-12);
    const StaticMatrix<3, 3> J = V.jacobian(p.x, p.y, p.z);
    // The row of J is the field component and the column the axis of the derivative: J(0, 1) is
    // dVx/dy.
    EXPECT_NEAR(J(0, 1), -w, 1e-12);
    EXPECT_NEAR(J(1, 0), w, 1e-12);
    EXPECT_NEAR(J(2, 2), 0.0, 1e-12);
    EXPECT_NEAR(c[2], J(1, 0) - J(0, 1), 1e-15);
  }
  // Outside the grid the field and its Jacobian are zero, even 1e-9 past a face.
  EXPECT_EQ(V(X0 - 1e-9, 1.5, 1.0), StaticVector<3>());
  EXPECT_EQ(V(0.0, 1.5, -HZ / 2), StaticVector<3>());
  EXPECT_TRUE(V.jacobian(X0 + 8 * HX + 1e-9, 1.5, 1.0) == (StaticMatrix<3, 3>()));
  // A NaN coordinate has to stay visible as NaN and not pass for a point outside, where the field
  // is zero.
  EXPECT_TRUE(std::isnan(V(0.0, NAN, 1.0)[0]));
  // The y sizes differ, 4 against 3 nodes, and the constructor must refuse components on unequal
  // meshes.
  EXPECT_THROW(VectorField(Mesh3d(4, 4, 4), Mesh3d(4, 3, 4), Mesh3d(4, 4, 4), 0, 0, 1, 1, 1), std::invalid_argument);
}

TEST(VectorField, AntiGradientOfUniformFieldIsItsPotential)
{
  const StaticVector<3> V0(0.3, -1.2, 2.0);
  const VectorField V(sampled([&](double, double, double) { return V0[0]; }), sampled([&](double, double, double) { return V0[1]; }),
                      sampled([&](double, double, double) { return V0[2]; }), X0, Y0, HX, HY, HZ);
  const ScalarField G = V.anti_grad();
  const Mesh3d &g = G.get_mesh();
  EXPECT_EQ(g.elem(0, 0, 0), 0.0);
  // The potential is zero at node (0, 0, 0) and its gradient is +V, with no minus sign. Here it is
  // 0.3 * 1.5 - 1.2 * 1.0 = -0.75.
  EXPECT_NEAR(g.elem(3, 4, 0), V0[0] * 3 * HX + V0[1] * 4 * HY, 1e-13);
  EXPECT_NEAR(g.elem(8, 7, 6), V0[0] * 8 * HX + V0[1] * 7 * HY + V0[2] * 6 * HZ, 1e-13);
  for (const Point p : anywhere) {
    const StaticVector<3> d = G.grad(p.x, p.y, p.z);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(d[c], V0[c], 1e-12);
  }
  // A = V0 x r / 2 at the nodes; its curl is V0
  const VectorField A = V.anti_curl();
  for (const Point p : anywhere) {
    const StaticVector<3> c = A.curl(p.x, p.y, p.z);
    for (int m = 0; m < 3; ++m) EXPECT_NEAR(c[m], V0[m], 1e-12);
  }
}

TEST(VectorFieldCurlFree, UniformAndLinearFieldsComeBack)
{
  // V = grad(0.5 x^2 - y^2 + 0.25 z^2 + 0.3 x y) + (1, 2, -1): curl-free and linear.
  const auto vx = [](double x, double y, double) { return x + 0.3 * y + 1.0; };
  const auto vy = [](double x, double y, double) { return -2.0 * y + 0.3 * x + 2.0; };
  const auto vz = [](double, double, double z) { return 0.5 * z - 1.0; };
  const VectorField_curlFree V(sampled(vx), sampled(vy), sampled(vz), X0, Y0, HX, HY, HZ);
  // A linear field has a quadratic potential, which the spline reproduces only away from the
  // boundary cells, hence the interior points.
  for (const Point p : interior) {
    const StaticVector<3> v = V(p.x, p.y, p.z);
    EXPECT_NEAR(v[0], vx(p.x, p.y, p.z), 1e-12);
    EXPECT_NEAR(v[1], vy(p.x, p.y, p.z), 1e-12);
    EXPECT_NEAR(v[2], vz(p.x, p.y, p.z), 1e-12);
    const StaticMatrix<3, 3> J = V.jacobian(p.x, p.y, p.z);
    EXPECT_NEAR(J(0, 0), 1.0, 1e-10);
    EXPECT_NEAR(J(0, 1), 0.3, 1e-10);
    EXPECT_NEAR(J(1, 1), -2.0, 1e-10);
    EXPECT_NEAR(J(2, 2), 0.5, 1e-10);
  }
  const VectorField_curlFree U(uniform_mesh(NX, NY, NZ, 1.5), uniform_mesh(NX, NY, NZ, -0.5), uniform_mesh(NX, NY, NZ, 0.25),
                               X0, Y0, HX, HY, HZ);
  // The potential of a uniform field is linear, so the boundary cells are exact as well.
  for (const Point p : anywhere) {
    const StaticVector<3> v = U(p.x, p.y, p.z);
    EXPECT_NEAR(v[0], 1.5, 1e-12);
    EXPECT_NEAR(v[1], -0.5, 1e-12);
    EXPECT_NEAR(v[2], 0.25, 1e-12);
  }
  EXPECT_EQ(U(X0, Y0, -1e-9), StaticVector<3>());
}

TEST(VectorFieldDivFree, UniformAndLinearFieldsComeBackWithTracelessJacobian)
{
  // V = (x - 0.5 y, 0.2 x - y + 1, 0.4 y + 2): linear and divergence-free.  Along a
  // segment V x (t p) is quadratic in t, which the trapezoid rule integrates only to its
  // own accuracy; a uniform field comes back exactly.
  const auto vx = [](double x, double y, double) { return x - 0.5 * y; };
  // The divergence cancels between x and y, 1 - 1 = 0, and vz does not depend on z.
  const auto vy = [](double x, double y, double) { return 0.2 * x - y + 1.0; };
  const auto vz = [](double, double y, double) { return 0.4 * y + 2.0; };
  const VectorField_divFree V(sampled(vx), sampled(vy), sampled(vz), X0, Y0, HX, HY, HZ);
  for (const Point p : interior) {
    const StaticVector<3> v = V(p.x, p.y, p.z);
    EXPECT_NEAR(v[0], vx(p.x, p.y, p.z), 0.03);
    EXPECT_NEAR(v[1], vy(p.x, p.y, p.z), 0.03);
    EXPECT_NEAR(v[2], vz(p.x, p.y, p.z), 0.03);
    const StaticMatrix<3, 3> J = V.jacobian(p.x, p.y, p.z);
    // The divergence of a curl vanishes whatever the vector potential, so the trace is held to
    // 1e-12 although the values above may be off by 0.03.
    EXPECT_NEAR(J(0, 0) + J(1, 1) + J(2, 2), 0.0, 1e-12);
  }
  const VectorField_divFree U(uniform_mesh(NX, NY, NZ, 0.0), uniform_mesh(NX, NY, NZ, 0.0), uniform_mesh(NX, NY, NZ, 3.0),
                              X0, Y0, HX, HY, HZ);
  for (const Point p : anywhere) EXPECT_NEAR(U(p.x, p.y, p.z)[2], 3.0, 1e-12);
}

TEST(VectorFieldPotentials, IdenticalForOneAndAllThreads)
{
  // This field is neither curl-free nor divergence-free: its divergence is y cos(x) and the z part
  // of its curl cos(z) - sin(x).
  const Mesh3d Vx = sampled([](double x, double y, double z) { return std::sin(x) * y + z; });
  const Mesh3d Vy = sampled([](double x, double, double z) { return std::cos(z) * x; });
  const Mesh3d Vz = sampled([](double x, double y, double) { return x * y; });
  const auto build = [&](size_t threads) {
    // A named object, so that it lives through the constructions and the lookups in the return
    // statement.
    const ThreadCount scope(threads);
    const VectorField V(Vx, Vy, Vz, X0, Y0, HX, HY, HZ);
    const VectorField_divFree D(Vx, Vy, Vz, X0, Y0, HX, HY, HZ);
    const VectorField_curlFree C(Vx, Vy, Vz, X0, Y0, HX, HY, HZ);
    return std::make_tuple(V.anti_grad().get_mesh(), D(0.3, 1.9, 4.1), C(0.3, 1.9, 4.1));
  };
  const auto [g1, d1, c1] = build(1);
  const auto [g8, d8, c8] = build(HLV::max_number_of_threads);
  // Exact comparison: the integration must not add its terms in an order that depends on the
  // number of threads.
  for (size_t m = 0; m < NX * NY * NZ; ++m) EXPECT_EQ(g1.data()[m], g8.data()[m]);
  EXPECT_EQ(d1, d8);
  EXPECT_EQ(c1, c8);
}

TEST(SplineGradient, AgreesWithTheMeshDerivativesInEveryCell)
{
  // Every cell kind along each axis, and short axes of 1 to 3 nodes.
  for (const size_t n : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(6)}) {
    const TMesh3d_CINT<double> m(mesh_of(n, 5, n, [](double i, double j, double k) { return std::sin(i + 2 * j) * std::exp(0.3 * k); }));
    for (const double X : {0.0, 0.4, 1.5, double(n) - 1.5, double(n) - 1.0})
      for (const double Z : {0.0, 0.7, double(n) - 1.0}) {
        // Drops positions a short axis does not have: with n = 1 only X = 0 and Z = 0 remain. Z is
        // never negative here, so its lower bound needs no test.
        if (!(X >= 0 && X <= double(n) - 1 && Z <= double(n) - 1))   // callers test the range
          continue;
        const auto d = spline_gradient(m, X, 2.3, Z);
        // Equality to the last bit, so a change to the arithmetic of either spline_gradient or the
        // deriv methods can break this.
        EXPECT_EQ(d[0], m.deriv_x(X, 2.3, Z)) << n << " " << X << " " << Z;
        EXPECT_EQ(d[1], m.deriv_y(X, 2.3, Z));
        EXPECT_EQ(d[2], m.deriv_z(X, 2.3, Z));
      }
  }
}
