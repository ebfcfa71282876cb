/*
 * Checks the 3-D static field maps, which turn meshes of field components into potentials and
 * return the field as minus the gradient of a scalar potential, plus a curl of a vector potential
 * in the magnetic case. The mean of the components is held apart as a uniform field, so a uniform
 * mesh gives potentials of zero. Meshes are filled from formulas, and the field is then queried in
 * mm while the constructors take metres. Maps can also be built from potentials directly, which
 * tests the gradient on its own.
 */
#include "fieldmaps/Static_Electric_FieldMap.hh"
#include "fieldmaps/Static_Magnetic_FieldMap.hh"

#include "fieldmap_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

// Potential constructor geometry: spacings 1 mm, origin (-5, -5) mm, whole mesh.
constexpr double H = 0.001;

} // namespace

TEST(StaticElectricFieldMap, UniformComponentsGiveThatFieldInsideAndNothingOutside)
{
  const Mesh3d Ex = uniform_mesh(8, 6, 10, 100.0), Ey = uniform_mesh(8, 6, 10, -50.0), Ez = uniform_mesh(8, 6, 10, 7.0);
  // Eight nodes 1 mm apart from -3.5 mm end at 3.5 mm, so x = 4 used below lies outside.
  Static_Electric_FieldMap map(Ex, Ey, Ez, -0.0035, -0.0025, H, H, H);
  const Mesh3d Phi = map.get_Phi();
  // A uniform field has no periodic potential. It is carried by the mean alone, which leaves zero
  // at the nodes.
  for (size_t m = 0; m < 8 * 6 * 10; ++m) EXPECT_NEAR(Phi.data()[m], 0.0, 1e-12);
  const auto [E, B] = map.get_field(1.0, 0.5, 4.0, 0.0);
  EXPECT_NEAR(E[0], 100.0, 1e-9);
  EXPECT_NEAR(E[1], -50.0, 1e-9);
  EXPECT_NEAR(E[2], 7.0, 1e-9);
  EXPECT_EQ(B, StaticVector<3>());
  EXPECT_EQ(map.get_field(4.0, 0.0, 4.0, 0.0).first, StaticVector<3>());    // beyond x1
  EXPECT_EQ(map.get_field(0.0, 0.0, -0.1, 0.0).first, StaticVector<3>());   // before the entrance
  map.set_length(0.02);                                                     // longer than the mesh
  EXPECT_NEAR(map.get_field(0.0, 0.0, 15.0, 0.0).first[0], 100.0, 1e-12);   // E0 alone
  // The 10 nodes along z span 9 intervals, and the longer length set above does not change that.
  EXPECT_EQ(map.get_nsteps(), 9);
}

TEST(StaticElectricFieldMap, PeriodicPotentialRoundTripsThroughItsField)
{
  // Phi sampled over whole periods (N nodes per period N h); E = -grad Phi analytically.
  const size_t Nx = 8, Ny = 6, Nz = 10;
  // The periods are N h and not (N - 1) h, since the last node must not repeat the first: along x
  // the phase advances by 2 pi / 8 per node.
  const double h = 2.0;   // mm
  const double ax = 2 * M_PI / (Nx * h), ay = 2 * M_PI / (Ny * h), az = 2 * M_PI / (Nz * h);
  const auto phi = [&](double i, double j, double k) {
    return 3.0 * std::sin(ax * i * h) * std::cos(az * k * h) + 1.5 * std::cos(ay * j * h + 0.3);
  };
  // V/mm -> V/m
  const Mesh3d Ex = mesh_of(Nx, Ny, Nz, [&](double i, double, double k) { return -1000.0 * 3.0 * ax * std::cos(ax * i * h) * std::cos(az * k * h); });
  // Minus the derivative of a cosine is a positive sine, hence the sign opposite to Ex.
  const Mesh3d Ey = mesh_of(Nx, Ny, Nz, [&](double, double j, double) { return 1000.0 * 1.5 * ay * std::sin(ay * j * h + 0.3); });
  const Mesh3d Ez = mesh_of(Nx, Ny, Nz, [&](double i, double, double k) { return 1000.0 * 3.0 * az * std::sin(ax * i * h) * std::sin(az * k * h); });
  // The potential must not depend on how the work is split, so it is built with one thread and
  // with the maximum.
  for (const size_t threads : {size_t(1), HLV::max_number_of_threads}) {
    const ThreadCount scope(threads);
    Static_Electric_FieldMap map(Ex, Ey, Ez, 0.0, 0.0, h / 1000, h / 1000, h / 1000);
    const Mesh3d Phi = map.get_Phi();
    for (size_t i = 0; i < Nx; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) EXPECT_NEAR(Phi.elem(i, j, k), phi(i, j, k), 1e-9) << i << j << k;
  }
}

TEST(StaticElectricFieldMap, CutoffDropsModesAboveItsFractionOfNyquist)
{
  // A mode at a quarter of the Nyquist wave number along x and one at three quarters along y.
  const size_t N = 8;
  // One period over 8 nodes is wave index 1, and the Nyquist index is 4. The next mesh has index
  // 3, so a cutoff of 0.5 keeps the first and drops the second.
  const Mesh3d Ex = mesh_of(N, N, N, [](double i, double, double) { return std::sin(M_PI * i / 4); });
  // Despite its name, this mesh is passed as the second component, Ey. It varies along y, so it is
  // a gradient and leaves a mode in the potential.
  const Mesh3d Ez = mesh_of(N, N, N, [](double, double j, double) { return std::sin(3 * M_PI * j / 4); });
  const Mesh3d zero = uniform_mesh(N, N, N, 0.0);
  const auto norm = [](const Mesh3d &m) {
    double s = 0;
    for (size_t i = 0; i < m.size1() * m.size2() * m.size3(); ++i) s += std::abs(m.data()[i]);
    return s;
  };
  Static_Electric_FieldMap keep_all(Ex, Ez, zero, 0, 0, H, H, H, -1, 1.0);
  Static_Electric_FieldMap half(Ex, Ez, zero, 0, 0, H, H, H, -1, 0.5);
  Static_Electric_FieldMap x_only(Ex, zero, zero, 0, 0, H, H, H, -1, 0.5);
  // A cutoff of zero drops both modes, and the potential is exactly zero.
  Static_Electric_FieldMap none(Ex, Ez, zero, 0, 0, H, H, H, -1, 0.0);
  const Mesh3d a = half.get_Phi(), b = x_only.get_Phi();
  for (size_t m = 0; m < N * N * N; ++m) EXPECT_NEAR(a.data()[m], b.data()[m], 1e-12);   // the y mode is gone
  EXPECT_GT(norm(keep_all.get_Phi()), norm(half.get_Phi()) + 1e-6);
  EXPECT_EQ(norm(none.get_Phi()), 0.0);
}

TEST(StaticElectricFieldMap, PotentialGivesMinusItsGradient)
{
  // Phi = 2 x - 3 y + 5 z [V, x in mm]: E = -(2, -3, 5) V/mm, exactly, everywhere inside.
  const Mesh3d Phi = mesh_of(6, 7, 8, [](double i, double j, double k) { return 2.0 * (i - 2) - 3.0 * (j - 3) + 5.0 * k; });
  // The origin of (-2, -3) mm puts the zero of x at node i = 2 and that of y at j = 3, matching
  // the formula above.
  Static_Electric_FieldMap map(Phi, -0.002, -0.003, H, H, H);
  for (const double z : {0.0, 0.4, 3.5, 7.0}) {
    const auto [E, B] = map.get_field(0.3, -1.2, z, 0.0);
    // The slope of 2 V/mm is 2000 V/m, with the sign turned by the gradient rule.
    EXPECT_NEAR(E[0], -2000.0, 1e-9);
    EXPECT_NEAR(E[1], 3000.0, 1e-9);
    EXPECT_NEAR(E[2], -5000.0, 1e-9);
  }
  // With six nodes, x1 is six spacings from x0, at 4 mm.
  EXPECT_DOUBLE_EQ(map.get_x1(), -0.002 + 6 * H);
  map.set_z0(0.002);
  // A negative length asks for the rest of the mesh: the last of 8 nodes is at 7 mm and z0 at 2
  // mm, which leaves 5 mm.
  map.set_length(-1);
  EXPECT_NEAR(map.get_length(), 0.005, 1e-15);
}

TEST(StaticElectricFieldMap, RefusesUnequalComponentsAndKeepsItsPotentialOnRefusal)
{
  const Mesh3d Phi = mesh_of(4, 4, 4, [](double i, double, double) { return i; });
  Static_Electric_FieldMap map(Phi);
  // The second mesh has one node more along z. The refusal must come before the stored potential
  // is touched, which the next check confirms.
  EXPECT_THROW(map.set_Ex_Ey_Ez(uniform_mesh(4, 4, 4, 1), uniform_mesh(4, 4, 5, 1), uniform_mesh(4, 4, 4, 1)),
               std::invalid_argument);
  EXPECT_EQ(map.get_Phi().elem(3, 0, 0), 3.0);
  // A NaN coordinate within the length gives NaN, so a bad particle is not mistaken for one in a
  // field-free region. Ahead of the entrance, z alone decides and the field is zero.
  EXPECT_TRUE(std::isnan(map.get_field(NAN, 0.5, 0.5, 0.0).first[0]));
  EXPECT_EQ(map.get_field(NAN, 0.5, -1.0, 0.0).first, StaticVector<3>());
}

TEST(StaticMagneticFieldMap, LinearScalarPotentialGivesUniformFieldExactly)
{
  // PhiM rises by g hx [T mm] per node along x: 1000 g hx in T um.
  const double g = 0.7, hx = 2.0;   // T, mm
  // With g = 0.7 T and hx = 2 mm the potential rises by 1400 T um per node, which is 1.4 T mm over
  // 2 mm and so a field of -0.7 T.
  const Mesh3d PhiM = mesh_of(6, 5, 7, [&](double i, double, double) { return 1000.0 * g * hx * i; });
  const Mesh3d zero = uniform_mesh(6, 5, 7, 0.0);
  // The three meshes ahead of PhiM are zero, so the field comes from the scalar potential alone.
  Static_Magnetic_FieldMap map(zero, zero, zero, PhiM, 0.0, 0.0, hx / 1000, 0.001, 0.001);
  // The points include the first node, the last one at 10 mm and places between nodes, since a
  // linear potential must be interpolated exactly at all of them.
  for (const double x : {0.0, 1.3, 5.0, 10.0}) {
    const auto [E, B] = map.get_field(x, 2.2, 3.7, 0.0);
    EXPECT_NEAR(B[0], -g, 1e-14) << x;
    EXPECT_NEAR(B[1], 0.0, 1e-14);
    EXPECT_NEAR(B[2], 0.0, 1e-14);
    EXPECT_EQ(E, StaticVector<3>());
  }
  EXPECT_NEAR(map.get_divB(3.0, 2.0, 3.0), 0.0, 1e-15);
  const Mesh3d back = map.get_PhiM();
  EXPECT_NEAR(back.elem(5, 0, 0), 1000.0 * g * hx * 5, 1e-9);
  EXPECT_THROW(Static_Magnetic_FieldMap(zero, zero, uniform_mesh(6, 5, 6, 0.0), PhiM), std::invalid_argument);
}

TEST(StaticMagneticFieldMap, UniformComponentsGiveThatFieldInsideAndNothingOutside)
{
  const Mesh3d Bx = uniform_mesh(6, 6, 8, 0.1), By = uniform_mesh(6, 6, 8, -0.2), Bz = uniform_mesh(6, 6, 8, 1.5);
  Static_Magnetic_FieldMap map(Bx, By, Bz, -0.0025, -0.0025, H, H, H);
  // All four potentials stay at zero because the uniform field is stored as the mean.
  for (const Mesh3d &P : {map.get_PhiM(), map.get_Ax(), map.get_Ay(), map.get_Az()})
    for (size_t m = 0; m < 6 * 6 * 8; ++m) EXPECT_NEAR(P.data()[m], 0.0, 1e-9);
  const auto B = map.get_field(0.7, -1.1, 3.3, 0.0).second;
  EXPECT_NEAR(B[0], 0.1, 1e-12);
  EXPECT_NEAR(B[1], -0.2, 1e-12);
  EXPECT_NEAR(B[2], 1.5, 1e-12);
  EXPECT_EQ(map.get_field(3.0, 0.0, 3.0, 0.0).second, StaticVector<3>());
  // Eight nodes along z end at 7 mm, so 7.5 is past the exit.
  EXPECT_EQ(map.get_field(0.0, 0.0, 7.5, 0.0).second, StaticVector<3>());
}

TEST(StaticMagneticFieldMap, SpectralPotentialsReproduceAQuadrupoleInside)
{
  // B = G (y, x, 0), G = 0.5 T/mm, on a 16 x 16 x 8 mesh of 1 mm centred on the axis.
  const size_t N = 16;
  // c = 7.5 is the middle of 16 nodes. Used as the origin, it puts the axis of the quadrupole at x
  // = y = 0.
  const double G = 0.5, c = (N - 1) / 2.0;
  const Mesh3d Bx = mesh_of(N, N, 8, [&](double, double j, double) { return G * (j - c); });
  const Mesh3d By = mesh_of(N, N, 8, [&](double i, double, double) { return G * (i - c); });
  const Mesh3d Bz = uniform_mesh(N, N, 8, 0.0);
  const Static_Magnetic_FieldMap map(Bx, By, Bz, -c * H, -c * H, H, H, H);
  // The points stay within 3.2 mm of the axis, well away from the faces at 7.5 mm.
  for (const double x : {-3.0, 0.0, 1.5, 3.2})
    for (const double y : {-2.5, 0.4, 3.0}) {
      const auto B = map.get_field(x, y, 3.5, 0.0).second;
      // The tolerance is 2 % of the field at the edge of the mesh: 0.02 * 0.5 * 7.5 = 0.075 T.
      EXPECT_NEAR(B[0], G * y, 0.02 * G * c) << x << " " << y;
      EXPECT_NEAR(B[1], G * x, 0.02 * G * c) << x << " " << y;
      EXPECT_NEAR(B[2], 0.0, 0.02 * G * c);
    }
}

TEST(StaticMagneticFieldMap, BoundaryIntegralCurlApproximatesUniformFieldAwayFromFaces)
{
  // The error at the centre falls as the mesh is refined.
  double previous_error = 1.0;
  // The spacing stays at 1 mm while the cube grows from 9 to 19 mm, so the step shrinks relative
  // to the cube.
  for (const size_t N : {size_t(10), size_t(20)}) {
    const Mesh3d zero = uniform_mesh(N, N, N, 0.0), Bz = uniform_mesh(N, N, N, 1.0);
    // The final 0.0 selects the boundary integrals here. The mean and the scalar potential are
    // then exactly zero, and the vector potential has to carry the whole field.
    const Static_Magnetic_FieldMap map(zero, zero, Bz, 0, 0, H, H, H, -1, 0.0);
    EXPECT_EQ(map.get_B0(), StaticVector<3>());
    const Mesh3d PhiM = map.get_PhiM();
    for (size_t m = 0; m < N * N * N; ++m) EXPECT_EQ(PhiM.data()[m], 0.0);
    const double c = (N - 1) / 2.0;
    const auto B = map.get_field(c, c, c, 0.0).second;
    EXPECT_NEAR(B[0], 0.0, 1e-12);
    EXPECT_NEAR(B[1], 0.0, 1e-12);
    const double error = std::abs(B[2] - 1.0);
    EXPECT_LT(error, 0.15) << N;
    EXPECT_LT(error, previous_error) << N;
    previous_error = error;
  }
}

// Fields without divergence or curl in an 8 mm cube, known in closed form, rebuilt by the
// boundary integrals at steps of 2, 1 and 0.5 mm: the error at the centre of the cube
// falls by four for each halving of the step.
TEST(StaticMagneticFieldMap, BoundaryIntegralConvergesAtSecondOrder)
{
  using Field = std::function<StaticVector<3>(const StaticVector<3> &)>;
  // The field of a point dipole, (3 (m.r) r / r^2 - m) / r^3. It is singular at the source, so the
  // sources used below lie outside the cube, whose faces are 4 mm from its centre.
  const auto dipole = [](const StaticVector<3> &source, const StaticVector<3> &m) {
    return Field([=](const StaticVector<3> &p) {
      const StaticVector<3> d = p - source;
      const double r = std::sqrt(dot(d, d));
      return (d * (3.0 * dot(m, d) / (r * r)) - m) * (1.0 / (r * r * r));
    });
  };
  const struct {
    const char *name;
    Field B;   // T at a point in mm, the cube centred on the origin
    double coarse_tolerance;
  } cases[] = {
    {"uniform", [](const StaticVector<3> &) { return StaticVector<3>(0.3, -0.5, 0.8); }, 0.04},
    {"dipole beside the cube", dipole(StaticVector<3>(9.0, 2.0, -3.0), StaticVector<3>(0.0, 300.0, 200.0)), 0.06},
    {"dipole below the cube", dipole(StaticVector<3>(1.0, -1.0, -10.0), StaticVector<3>(0.0, 0.0, 1000.0)), 0.06},
  };
  const double side = 8.0;   // mm
  for (const auto &c : cases) {
    const StaticVector<3> exact = c.B(StaticVector<3>());
    std::vector<double> errors;
    for (const size_t N : {size_t(5), size_t(9), size_t(17)}) {
      // N = 5, 9 and 17 give steps of 8 / 4 = 2, 1 and 0.5 mm, with the cube starting at -4 mm in
      // each direction.
      const double h = side / double(N - 1), o = -side / 2;
      const auto component = [&](size_t m) {
        return mesh_of(N, N, N, [&](double i, double j, double k) {
          return c.B(StaticVector<3>(o + i * h, o + j * h, o + k * h))[m];
        });
      };
      const Static_Magnetic_FieldMap map(component(0), component(1), component(2), o / 1000, o / 1000, h / 1000,
                                         h / 1000, h / 1000, -1, 0.0);
      // The query measures z from the entrance of the map, so the centre of the cube is at 4 mm,
      // while x and y are centred by the origin.
      const StaticVector<3> d = map.get_field(0.0, 0.0, side / 2, 0.0).second - exact;
      errors.push_back(std::sqrt(dot(d, d) / dot(exact, exact)));
    }
    EXPECT_LT(errors[0], c.coarse_tolerance) << c.name;
    // Second order means a ratio of 4 for each halving; 3.5 leaves room for the higher-order terms
    // that a coarse mesh still shows.
    EXPECT_GT(errors[0] / errors[1], 3.5) << c.name << ": " << errors[0] << " then " << errors[1];
    EXPECT_GT(errors[1] / errors[2], 3.5) << c.name << ": " << errors[1] << " then " << errors[2];
  }
}

TEST(StaticMagneticFieldMap, NanNodesCarryNanPotentialsAndCountAsZero)
{
  Mesh3d Bx = uniform_mesh(6, 6, 6, 0.0), By = uniform_mesh(6, 6, 6, 0.0), Bz = uniform_mesh(6, 6, 6, 1.0);
  // One bad component is enough to discard the node as a whole.
  By.elem(2, 3, 4) = NAN;
  const Static_Magnetic_FieldMap map(Bx, By, Bz, 0, 0, H, H, H);
  EXPECT_TRUE(std::isnan(By.elem(2, 3, 4)));   // the caller's mesh is untouched
  EXPECT_TRUE(std::isnan(map.get_Ax().elem(2, 3, 4)));
  EXPECT_TRUE(std::isnan(map.get_PhiM().elem(2, 3, 4)));
  EXPECT_FALSE(std::isnan(map.get_Ax().elem(0, 0, 0)));
  // There are 6 * 6 * 6 = 216 nodes. The marked one counts as zero in Bz too, although its Bz was
  // 1, while the divisor stays at 216.
  EXPECT_NEAR(map.get_B0()[2], 1.0 - 1.0 / 216, 1e-15);
  // The point lies next to node (2, 3, 4), so the interpolation meets its NaN. E is NaN as well,
  // which marks the point as unusable whichever field is read.
  const auto [E, B] = map.get_field(2.2, 3.1, 3.9, 0.0);
  EXPECT_TRUE(std::isnan(B[0]));
  EXPECT_TRUE(std::isnan(E[0]));
}

TEST(StaticMagneticFieldMap, DefaultMapIsFourCubedZerosOfOneMetre)
{
  const Static_Magnetic_FieldMap map;
  EXPECT_EQ(map.get_nx(), 4.0);
  EXPECT_EQ(map.get_hx(), 1.0);
  // Four nodes 1 m apart span three intervals.
  EXPECT_EQ(map.get_length(), 3.0);
  EXPECT_EQ(map.get_field(100.0, 100.0, 100.0, 0.0).second, StaticVector<3>());
}

TEST(StaticMagneticFieldMap, DivergenceIsMinusTheLaplacianOfTheScalarPotential)
{
  // PhiM = a x^2 [T mm] (1000 a x^2 in T um): div B = -2 a [T/mm] inside, 0 outside.
  const double a = 0.02, hx = 1.5;
  // At x = 5 mm the field is -2 * 0.02 * 5 = -0.2 T and its slope is -0.04 T/mm. The curved
  // potential gives a divergence that a real magnet would not have, which makes get_divB testable
  // against a value other than zero.
  const Mesh3d PhiM = mesh_of(8, 6, 6, [&](double i, double, double) { return 1000.0 * a * (i * hx) * (i * hx); });
  const Mesh3d zero = uniform_mesh(8, 6, 6, 0.0);
  const Static_Magnetic_FieldMap map(zero, zero, zero, PhiM, 0.0, 0.0, hx / 1000, H, H);
  // The point lies between nodes, at 4.5 and 6 mm along x, so the second derivative has to be
  // right there and not just on the mesh.
  EXPECT_NEAR(map.get_divB(5.0, 2.5, 2.5), -2 * a, 1e-12);
  EXPECT_EQ(map.get_divB(-1.0, 2.5, 2.5), 0.0);
  EXPECT_NEAR(map.get_field(5.0, 2.5, 2.5, 0.0).second[0], -2 * a * 5.0, 1e-12);
}
