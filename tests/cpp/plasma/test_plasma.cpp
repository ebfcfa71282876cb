// The plasma model: its cells, mesh geometry, point queries, Debye length and the
// density-weighted means.
#include "core/ConstructionFailure.hh"
#include "fieldmaps/Static_Electric_FieldMap.hh"
#include "fieldmaps/Static_Magnetic_FieldMap.hh"
#include "plasma/CellSpline.hh"
#include "plasma/Plasma.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using bunch_test::inf;
using test_support::captured_errors;

// CODATA values, for checks that do not use the library's own constants (which differ from
// these in the eighth digit).
constexpr double eps0 = 8.8541878128e-12;   // F/m
// An eighth-digit difference in the constants is why comparisons against these values allow a
// relative 1e-7, while comparisons between two library results can be tighter.
constexpr double e_charge = 1.602176634e-19;   // C

// A plasma whose cells all differ, on a 5 x 6 x 7 mesh.
Plasma varied_plasma()
{
  // Lengths go in as metres, but positions in the queries are in mm: the nodes span x = -10 to 10
  // in steps of 5, y = -20 to 20 in steps of 8 and z = 0 to 700 in steps of 116.67.
  Plasma p(0.7, 0.01, 0.02, 0.0, 0.0, 0.1, 0.01);
  Mesh3d N(5, 6, 7), VX(5, 6, 7), VY(5, 6, 7), VZ(5, 6, 7);
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  for (size_t m = 0; m < 5 * 6 * 7; ++m) {
    // Densities stay between 1.2e14 and 1.8e14, so no node is empty. With each velocity component
    // within 0.3 c, the speed is at most sqrt(0.27) = 0.52 c, below the limit set_plasma_mesh()
    // enforces.
    N.data()[m] = 1e14 * (1.5 + u(g));
    VX.data()[m] = u(g), VY.data()[m] = u(g), VZ.data()[m] = u(g);
  }
  p.set_plasma_mesh(N, VX, VY, VZ);
  return p;
}

} // namespace

TEST(PlasmaCell, NullCellIsZeroAndCellsAddAndScale)
{
  EXPECT_EQ(Plasma::null_cell, Plasma::Cell{});
  EXPECT_EQ(Plasma::null_cell.n, 0.0);
  const Plasma::Cell a{1, 2, 3, 4}, b{10, 20, 30, 40};
  EXPECT_EQ(a + b, (Plasma::Cell{11, 22, 33, 44}));
  EXPECT_EQ(a * 2.0, (Plasma::Cell{2, 4, 6, 8}));
  EXPECT_EQ(0.5 * b, (Plasma::Cell{5, 10, 15, 20}));
  // Four doubles without padding let cells be compared byte by byte, as the spline test does;
  // padding bytes could differ between equal cells.
  static_assert(sizeof(Plasma::Cell) == 4 * sizeof(double));
}

TEST(Plasma, ConstructionGivesAUniformMeshOverTheRegion)
{
  const Plasma empty;
  EXPECT_EQ(empty.get_mass(), 0.51099895);
  EXPECT_EQ(empty.get_Q(), -1.0);
  EXPECT_EQ(empty.get_temperature(), 0.0);
  EXPECT_EQ(empty.get_density_mesh().size3(), 4u);

  const Plasma p(1, 0.01, 0.01, 1e14, 0.1, 0.1, 0.001);
  // The middle of the 1 m long region, as z is in mm.
  EXPECT_DOUBLE_EQ(p.get_density(0, 0, 500), 1e14);
  // Two transverse degrees of freedom and one longitudinal are averaged: (0.2 + 0.001) / 3 = 0.067
  // eV.
  EXPECT_DOUBLE_EQ(p.get_temperature(), (2 * 0.1 + 0.001) / 3);
  EXPECT_DOUBLE_EQ(p.get_area(), M_PI * 1e-4);
  const StaticVector<3> v = p.get_velocity(3, -2, 700);
  EXPECT_NEAR(v[2], 0.1, 1e-15);
  // J = Q n e v, in A/m^2
  const double J = -1e14 * e_charge * 0.1 * 299792458.0;
  EXPECT_NEAR(p.get_current_density(0, 0, 10)[2], J, 1e-7 * std::fabs(J));
  // The rim counts as outside. The point (7, 7) is just within it, as 49 + 49 = 98 is less than 10
  // squared.
  EXPECT_FALSE(p.is_point_inside_area(10, 0));   // on the ellipse
  EXPECT_TRUE(p.is_point_inside_area(7, 7));
}

TEST(Plasma, DebyeLengthAndPlasmaParameterFollowTheirDefinitions)
{
  // lambda_D = sqrt(eps0 k T/(n e^2)) at rest, times sqrt(gamma) for a moving fluid.
  const double T_r = 0.2, T_l = 0.05, n = 3e14;
  const double T = (2 * T_r + T_l) / 3;
  // With T in eV, k T is e T in joules, so one factor e cancels and n e remains below. Here T =
  // 0.15 eV gives a length of about 1.66e-4 m.
  const double lambda = std::sqrt(eps0 * T / (n * e_charge));
  for (const double V : {0.0, 0.6}) {
    const Plasma p(1, 0.01, 0.01, n, V, T_r, T_l);
    // V = 0.6 gives gamma = 1.25, so the expected length grows by sqrt(1.25) = 1.118; V = 0 leaves
    // it as it is.
    const double gamma = 1 / std::sqrt(1 - V * V);
    EXPECT_NEAR(p.get_debye_length(0, 0, 300), lambda * std::sqrt(gamma), 1e-7 * lambda) << V;
    const double L = p.get_debye_length(0, 0, 300);
    // Built from the length the library itself returned, so its constants cancel and the tolerance
    // can be 1e-9.
    EXPECT_NEAR(p.get_plasma_parameter(0, 0, 300), n * L * L * L, 1e-9 * n * L * L * L);
  }
  const Plasma p(1, 0.01, 0.01, n, 0, T_r, T_l);
  EXPECT_EQ(p.get_density(11, 0, 300), 0.0);   // outside the mesh
  EXPECT_EQ(p.get_debye_length(11, 0, 300), inf);
  // Zero density times the cube of an infinite length is 0 * inf, which is NaN.
  EXPECT_TRUE(std::isnan(p.get_plasma_parameter(11, 0, 300)));
}

TEST(Plasma, SpecialisedCellSplineGivesTheBitsOfTheGenericMesh)
{
  const Plasma p = varied_plasma();
  const TMesh3d_CINT<Plasma::Cell> &mesh = p.get_plasma_mesh();
  std::mt19937 g(3);
  std::uniform_real_distribution<double> u(-0.2, 1.2);
  for (int trial = 0; trial < 2000; ++trial) {
    // Coordinates are in node units, with last nodes at 4, 5 and 6. Each axis runs from -0.2 to
    // 1.2 of its range, so about (5/7)^3 = 36% of the points lie inside on all three axes and the
    // rest exercise the outside branches.
    const double X = 4 * u(g), Y = 5 * u(g), Z = 6 * u(g);
    EXPECT_TRUE(bunch_test::same_bytes(plasma_cell_at(mesh, X, Y, Z), mesh(X, Y, Z))) << X << " " << Y << " " << Z;
  }
  // The places where a bounds check could differ between the two evaluations: the first and last
  // node, the last interval, a hair beyond either end, and NaN, for which every ordered comparison
  // is false. Z = 6 is itself a last node.
  for (const double X : {0.0, 4.0, 3.5, 4.000001, -1e-300, bunch_test::nan_})
    EXPECT_TRUE(bunch_test::same_bytes(plasma_cell_at(mesh, X, 2.5, 6.0), mesh(X, 2.5, 6.0))) << X;
}

TEST(Plasma, BoundaryStateFeedsTheEntranceAndIsNullBeyondTheMesh)
{
  const Plasma p = varied_plasma();   // rx 10 mm, ry 20 mm, length 700 mm, 7 nodes along z
  const double dz = 700.0 / 6;
  // A non-zero marker separates results that return null_cell from those that return a plain zero
  // cell. The member is static and shared by every plasma, so it has to be put back at the end of
  // the test.
  Plasma::null_cell = Plasma::Cell{1, 2, 3, 4};
  EXPECT_EQ(p.get_state_bnd(3, -4, -1.0), p.get_state(3, -4, 0.0));   // behind the entrance
  EXPECT_EQ(p.get_state_bnd(3, -4, 350), p.get_state(3, -4, 350));
  EXPECT_EQ(p.get_state_bnd(3, -4, 700 + dz), Plasma::null_cell);   // one spacing beyond the exit
  EXPECT_EQ(p.get_state_bnd(10, -4, 100), p.get_state(10, -4, 100));   // the last node is inside
  EXPECT_NE(p.get_state(10, -4, 100).n, 0.0);
  // Nodes are 5 mm apart in x, so 10.5 lies between the last node at 10 and the position 15 one
  // spacing on. That strip gives a zero cell, whereas anything below the first node gives
  // null_cell: the two sides are not symmetric.
  EXPECT_EQ(p.get_state_bnd(10.5, -4, 100), Plasma::Cell());   // between the last node and one beyond
  EXPECT_EQ(p.get_state_bnd(-10.5, -4, 100), Plasma::null_cell);
  EXPECT_EQ(p.get_state_bnd(bunch_test::nan_, -4, 100), Plasma::null_cell);
  // get_state() does not consult null_cell: outside the mesh it gives zeros even while the marker
  // is set.
  EXPECT_EQ(p.get_state(-10.5, -4, 100), Plasma::Cell());
  Plasma::null_cell = Plasma::Cell();
}

TEST(Plasma, RemeshingRepeatsTheEntrancePlane)
{
  Plasma p = varied_plasma();
  const Plasma before = p;
  // Changing the number of planes does not interpolate the old ones along z: all 10 new planes
  // take the state of the old plane k = 0, which is why the copy is made first.
  p.set_nsteps(10);
  const Mesh3d N = p.get_density_mesh();
  ASSERT_EQ(N.size3(), 10u);
  for (size_t i = 0; i < 5; ++i)
    for (size_t j = 0; j < 6; ++j)
      for (size_t k = 0; k < 10; ++k) {
        const Plasma::Cell &c = p.get_plasma_mesh().elem(i, j, k), &c0 = before.get_plasma_mesh().elem(i, j, 0);
        // The density must survive exactly; the momentum is allowed rounding.
        EXPECT_EQ(c.n, c0.n);
        EXPECT_NEAR(c.Pz, c0.Pz, 1e-15) << i << j << k;
      }
}

TEST(Plasma, UnequalInputsAndStatesNoFluidHasAreRefusedWithoutChange)
{
  Plasma p = varied_plasma();
  const Mesh3d before = p.get_density_mesh();
  const double T = p.get_temperature();
  const MatrixNd ones = MatrixNd::Constant(3, 2, 0.1), other = MatrixNd::Constant(2, 2, 0.1);
  const Mesh3d m(3, 3, 3), m_other(3, 3, 4);
  Mesh3d fast(3, 3, 3);
  // One node at exactly the speed of light is enough to refuse the whole mesh, so the limit is
  // exclusive. The uniform case reaches it by combination, 0.6^2 + 0.8^2 = 1, with each component
  // below 1.
  fast.elem(1, 1, 1) = 1.0;
  const struct {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { p.set_plasma_mesh(4, ones, ones, other, ones); },
       "error: the input matrices for Plasma::set_plasma_mesh() must have equal size\n"},
      {[&] { p.set_plasma_mesh(m, m, m_other, m); },
       "error: the input 3d meshes for Plasma::set_plasma_mesh() must have equal size\n"},
      {[&] { p.set_plasma_mesh(4, 4, 4, 1e14, 0.6, 0.0, 0.8); },
       "error: Plasma::set_plasma_mesh(): the electrons must move slower than light (speed 1 c)\n"},
      {[&] { p.set_plasma_mesh(m, m, m, fast); },
       "error: Plasma::set_plasma_mesh(): the electrons must move slower than light (speed 1 c)\n"},
      {[&] { p.set_plasma_mesh(4, 4, 4, 1e14, bunch_test::nan_, 0.0, 0.0); },
       "error: Plasma::set_plasma_mesh(): the electron velocity (Vx, Vy, Vz) = (nan, 0, 0) c is not a number\n"},
      {[&] { p.set_plasma_mesh(4, 4, 4, bunch_test::nan_, 0.0, 0.0, 0.0); },
       "error: Plasma::set_plasma_mesh(): the electron density nan 1/m^3 is not a finite density of 0 or more\n"},
      {[&] { p.set_temperature(0.1, -1.0); },
       "error: Plasma::set_temperature(): the longitudinal temperature T_l = -1 eV is not a finite temperature of 0 "
       "or more; nothing is changed\n"},
  };
  for (const auto &c : cases) {
    // The entire captured text is compared, so a second message would fail the test too.
    EXPECT_EQ(captured_errors(c.call), c.message);
    const Mesh3d after = p.get_density_mesh();
    // Fatal on mismatch, because a mesh replaced by a 3 x 3 x 3 one would make the elem(2, 3, 4)
    // below read out of range.
    ASSERT_EQ(after.size3(), before.size3());
    EXPECT_EQ(after.elem(2, 3, 4), before.elem(2, 3, 4));
    EXPECT_EQ(p.get_temperature(), T);
  }
  // A constructor has no earlier state to keep, so here the refusal is an exception.
  EXPECT_THROW(Plasma(1, 0.01, 0.01, 1e14, 1.0), HLV::ConstructionFailure);
}

TEST(Plasma, SettingsNoFluidOrRegionHasAreRefusedWithTheirValueAndChangeNothing)
{
  // A NaN mass or charge would poison every cell's velocity; a negative mass turns the
  // electrons' friction into heating; a region of no width holds no electrons; an
  // infinite field has no direction to guide along.
  const double nan = bunch_test::nan_;
  Plasma p = varied_plasma();
  // A non-zero field with three different components makes any overwrite or swap by a refused call
  // visible in state().
  p.set_static_Bfield(0.01, -0.02, 0.075);
  // Captures p by reference, so each call reads the current values. A NaN that slipped in would
  // also be caught, since NaN never equals itself and the vectors would differ.
  const auto state = [&p] {
    return std::vector<double>{p.get_mass(), p.get_Q(), p.get_rx(), p.get_ry(), p.get_length(), p.get_area(),
                               p.get_temperature(), p.get_static_Bfield()[0], p.get_static_Bfield()[1],
                               p.get_static_Bfield()[2], p.get_density(1.0, -2.0, 300.0),
                               p.get_velocity(1.0, -2.0, 300.0)[2]};
  };
  const std::vector<double> before = state();
  // The messages are fragments to search for. Some refused values are finite but have squares a
  // double cannot hold: -1e160 T squares to 1e320, above the largest double, and 1e-170 m is
  // 1e-167 mm, whose square underflows to zero.
  const struct {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { p.set_mass(nan); }, "Plasma::set_mass(): the mass m = nan MeV/c^2 is not a finite mass above 0"},
      {[&] { p.set_mass(inf); }, "the mass m = inf MeV/c^2 is not"},
      {[&] { p.set_mass(0.0); }, "the mass m = 0 MeV/c^2 is not"},
      {[&] { p.set_mass(-0.51099895); }, "the mass m = -0.510999 MeV/c^2 is not"},
      {[&] { p.set_Q(nan); }, "Plasma::set_Q(): the charge Q = nan e is not a finite charge"},
      {[&] { p.set_Q(-inf); }, "the charge Q = -inf e is not"},
      {[&] { p.set_static_Bfield(0.0, nan, 0.075); },
       "Plasma::set_static_Bfield(): the field (Bx, By, Bz) = (0, nan, 0.075) T is not finite"},
      {[&] { p.set_static_Bfield(inf, 0.0, 0.0); }, "(inf, 0, 0) T is not finite"},
      {[&] { p.set_static_Bfield(0.0, 0.0, -1e160); }, "(0, 0, -1e+160) T is too strong"},
      {[&] { p.set_radii(0.0, 0.01); }, "Plasma::set_radii(): the radius rx = 0 m is not a finite radius above 0"},
      {[&] { p.set_radii(0.01, -0.01); }, "the radius ry = -0.01 m is not"},
      {[&] { p.set_radii(nan, 0.01); }, "the radius rx = nan m is not"},
      {[&] { p.set_radii(0.01, inf); }, "the radius ry = inf m is not"},
      {[&] { p.set_radii(1e306, 0.01); }, "the radius rx = 1e+306 m is not"},   // inf in mm
      {[&] { p.set_radii(1e-170, 1e-3); }, "make an ellipse too small to test points in"},
      {[&] { p.set_radii(1e80, 1e80); }, "make an ellipse too large to test points in"},
      {[&] { p.set_length(nan); }, "Plasma::set_length(): the length L = nan m is not a finite length of 0 or more"},
      {[&] { p.set_length(-1.0); }, "the length L = -1 m is not"},
      {[&] { p.set_length(inf); }, "the length L = inf m is not"},
  };
  for (const auto &c : cases) {
    const std::string errors = captured_errors(c.call);
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_NE(errors.find("; nothing is changed\n"), std::string::npos) << errors;
    EXPECT_EQ(state(), before) << c.message;
  }
  // The smallest and largest ellipses the area test still holds are taken, and test points.
  p.set_radii(1e-77, 1e-77);
  // In mm the radius is 1e-74, and its fourth power, 1e-296, is still a normal double. The point
  // gives 0.25 + 0.25 = 0.5, inside; the next one gives 1 + 0.0001, just outside.
  EXPECT_TRUE(p.is_point_inside_area(0.5e-74, -0.5e-74));
  EXPECT_FALSE(p.is_point_inside_area(1e-74, 1e-76));
  p.set_radii(1e71, 1e71);
  // With a radius of 1e74 mm the sums are 0.49 + 0.49 = 0.98, inside, and 0.64 + 0.64 = 1.28,
  // outside.
  EXPECT_TRUE(p.is_point_inside_area(0.7e74, 0.7e74));
  EXPECT_FALSE(p.is_point_inside_area(0.8e74, 0.8e74));
}

TEST(Plasma, ConstructionRefusesARegionThatIsNotFinite)
{
  const double nan = bunch_test::nan_;
  // Unlike set_radii(), the constructor accepts a radius of exactly 0, hence the different wording
  // expected for the radii.
  const struct {
    double L, rx, ry;
    const char *message;
  } cases[] = {
      {nan, 0.01, 0.01, "Plasma::Plasma(): the length L = nan m is not a finite length of 0 or more"},
      {inf, 0.01, 0.01, "the length L = inf m is not"},
      {-1.0, 0.01, 0.01, "the length L = -1 m is not"},
      {1.0, nan, 0.01, "Plasma::Plasma(): the radius rx = nan m is not a finite radius of 0 or more"},
      {1.0, 0.01, inf, "the radius ry = inf m is not"},
      {1.0, -0.01, 0.01, "the radius rx = -0.01 m is not"},
      {1.0, 1e80, 1e80, "make an ellipse too large"},
  };
  for (const auto &c : cases) {
    const std::string errors = captured_errors([&] {
      // The exception is caught inside the captured call, so the capture ends normally and the
      // logged message can be examined as well.
      EXPECT_THROW(Plasma(c.L, c.rx, c.ry, 1e14, 0.1), HLV::ConstructionFailure);
    });
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
  }
  // A region of no size is the default plasma's.
  EXPECT_NO_THROW(Plasma(0.0, 0.0, 0.0, 1e14));
}

TEST(Plasma, MeansSkipEmptyNodes)
{
  // One empty node among filled ones leaves the means those of the filled nodes.
  Plasma p(1, 0.01, 0.01, 2e14, 0.0, 0.05, 0.05);
  // Reference values from the uniform plasma, taken before its mesh is replaced.
  const double lambda = p.get_average_debye_length(), parameter = p.get_average_plasma_parameter();
  EXPECT_NEAR(lambda, std::sqrt(eps0 * 0.05 / (2e14 * e_charge)), 1e-7 * lambda);
  Mesh3d N(4, 4, 4), V(4, 4, 4);
  for (size_t m = 0; m < 64; ++m)
    N.data()[m] = 2e14;
  // This node's Debye length is infinite, so weighting it by its zero density would add 0 * inf =
  // NaN to the mean; it has to be skipped.
  N.elem(1, 2, 3) = 0.0;
  p.set_plasma_mesh(N, V, V, V);
  EXPECT_DOUBLE_EQ(p.get_average_debye_length(), lambda);
  EXPECT_DOUBLE_EQ(p.get_average_plasma_parameter(), parameter);
  // ... so the self fields screen the Coulomb field of such a plasma (n lambda^3 >> 1).
  ASSERT_GT(parameter, 1.0);
  // The environment belongs to the whole process, so the variable is removed again right after the
  // call to keep the info line out of other tests' output. For this plasma n lambda^3 is about
  // 325, far above the threshold of 1.
  setenv("HALVETRA_DEBUG", "", 1);
  testing::internal::CaptureStdout();
  p.get_self_fields();
  const std::string info = testing::internal::GetCapturedStdout();
  unsetenv("HALVETRA_DEBUG");
  EXPECT_EQ(info, "info: using Yukawa potential\n");
  // With no filled node the total weight is zero; the means are then defined as 0 instead of 0/0.
  p.set_plasma_mesh(4, 4, 4, 0.0, 0.0, 0.0, 0.0);
  EXPECT_EQ(p.get_average_debye_length(), 0.0);
  EXPECT_EQ(p.get_average_plasma_parameter(), 0.0);
}
