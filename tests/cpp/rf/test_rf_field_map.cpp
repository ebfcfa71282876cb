#include "rf/RF_FieldMap.hh"

#include "rf_fixtures.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

using namespace rf_test;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A 3 x 3 x 11 map of uniform real Ez = 1e6 V/m, hz = 0.01 m, 1 GHz, the whole mesh.
template <typename Map>
std::shared_ptr<Map> uniform_Ez_map(size_t n = 3, double Ez = 1e6)
{
  const auto zero = mesh3(n, n, 11, [](size_t, size_t, size_t) { return 0.0; });
  const auto ez = mesh3(n, n, 11, [Ez](size_t, size_t, size_t) { return Ez; });
  return std::make_shared<Map>(zero, zero, ez, zero, zero, zero, -0.01, -0.01, 0.01, 0.01, 0.01, -1.0, 1e9, 1.0);
}

// A half map (xa = ya = 0) whose six components all vary over the nodes.
template <typename Map>
std::shared_ptr<Map> varied_half_map()
{
  std::vector<ComplexMesh3d> c;
  for (int m = 0; m < 6; ++m)
    c.push_back(mesh3(5, 5, 6, [m](size_t i, size_t j, size_t k) {
      return std::complex<double>(1.0 + m + 0.3 * i - 0.2 * j + 0.1 * k * k, 0.05 * i * j);
    }));
  return std::make_shared<Map>(c[0], c[1], c[2], c[3], c[4], c[5], 0.0, 0.0, 0.001, 0.002, 0.01, -1.0, 1e9, 1.0);
}

template <typename Map>
class RF_FieldMapBoth : public ::testing::Test {};
using MapKinds = ::testing::Types<RF_FieldMap_LINT, RF_FieldMap_CINT>;
TYPED_TEST_SUITE(RF_FieldMapBoth, MapKinds);

} // namespace

TEST(RF_FieldMap, UniformMapLengthStepsPeriodAndPhase)
{
  auto map = uniform_Ez_map<RF_FieldMap_LINT>();
  EXPECT_DOUBLE_EQ(map->get_length(), 0.1);
  EXPECT_EQ(map->get_nsteps(), 10);
  map->set_frequency(1e9);
  EXPECT_DOUBLE_EQ(map->get_period(), 299.792458);
  map->set_t0(0.0);
  EXPECT_NEAR(map->get_field(0, 0, 50, 0).first[2], 1e6, 1e-6);
  map->set_phid(90);
  EXPECT_DOUBLE_EQ(map->get_phi(), M_PI / 2);
  EXPECT_NEAR(map->get_field(0, 0, 50, 0).first[2], 0.0, 1e-6);
  EXPECT_NEAR(map->get_field_complex(0, 0, 50, 0).first[2].imag(), 1e6, 1e-6);
  map->set_P_actual(4.0);
  EXPECT_NEAR(map->get_field_complex(0, 0, 50, 0).first[2].imag(), 2e6, 1e-6);
}

TEST(RF_FieldMap, DefaultMapIsEmptyAndZero)
{
  RF_FieldMap_LINT map;
  EXPECT_EQ(map.get_nx(), 1.0);
  EXPECT_EQ(map.get_hx(), 1.0);
  EXPECT_EQ(map.get_length(), 0.0);
  EXPECT_EQ(map.get_nsteps(), 0);
  EXPECT_EQ(map.get_field(0, 0, 0, 0).first[2], 0.0);
}

TYPED_TEST(RF_FieldMapBoth, HalfMapMirrorsWithTheComponentsSymmetry)
{
  auto map = varied_half_map<TypeParam>();
  map->set_t0(0.0);
  for (const double x : {0.7, 2.3}) {
    const auto [Ep, Bp] = map->get_field(x, 1.1, 20.0, 30.0);
    const auto [Em, Bm] = map->get_field(-x, 1.1, 20.0, 30.0);
    EXPECT_NEAR(Em[0], -Ep[0], 1e-9);
    EXPECT_NEAR(Em[1], Ep[1], 1e-9);
    EXPECT_NEAR(Em[2], Ep[2], 1e-9);
    EXPECT_NEAR(Bm[0], Bp[0], 1e-9);
    EXPECT_NEAR(Bm[1], -Bp[1], 1e-9);
    EXPECT_NEAR(Bm[2], -Bp[2], 1e-9);
  }
  // Beyond the box the map repeats with period 2 width, mirrored in every other box.
  const double w = 4.0;   // (5 - 1) x 1 mm
  const auto inside = map->get_field(0.5 * w, 1.1, 20.0, 30.0);
  const auto far = map->get_field(2.5 * w, 1.1, 20.0, 30.0);
  const auto mirrored = map->get_field(1.5 * w, 1.1, 20.0, 30.0);
  EXPECT_NEAR(far.first[0], inside.first[0], 1e-9);
  EXPECT_NEAR(mirrored.first[0], -inside.first[0], 1e-9);
  EXPECT_NEAR(mirrored.first[2], inside.first[2], 1e-9);
}

TYPED_TEST(RF_FieldMapBoth, WindowAndNonFiniteCoordinates)
{
  auto map = uniform_Ez_map<TypeParam>(4);
  map->set_t0(0.0);
  map->set_static_Bfield(0, 0, 0.1);
  EXPECT_NEAR(map->get_field(0, 0, 0.0, 0).first[2], 1e6, 1e-6);
  EXPECT_NEAR(map->get_field(0, 0, 100.0, 0).first[2], 1e6, 1e-6);
  EXPECT_DOUBLE_EQ(map->get_field(0, 0, 50.0, 0).second[2], 0.1);
  for (const double z : {-1e-9, 100.0 + 1e-9, std::numeric_limits<double>::infinity()}) {
    const auto [E, B] = map->get_field(0, 0, z, 0);
    EXPECT_EQ(E[2], 0.0);
    EXPECT_EQ(B[2], 0.0);
  }
  EXPECT_TRUE(std::isnan(map->get_field(0, 0, NaN, 0).first[2]));
  EXPECT_TRUE(std::isnan(map->get_field(NaN, 0, 10, 0).second[0]));
  EXPECT_TRUE(std::isnan(map->get_field(0, std::numeric_limits<double>::infinity(), 10, 0).first[0]));
}

TYPED_TEST(RF_FieldMapBoth, MismatchedOrShortMeshesAreRefused)
{
  const auto a = mesh3(4, 4, 5, [](size_t, size_t, size_t) { return 1.0; });
  const auto b = mesh3(4, 4, 6, [](size_t, size_t, size_t) { return 1.0; });
  EXPECT_THROW(TypeParam(a, a, b, a, a, a, 0, 0, 1, 1, 1, -1, 1e9, 1), std::invalid_argument);
  EXPECT_THROW(TypeParam(0, 0, 0, a, b, a, 0, 0, 1, 1, 1, -1, 1e9, 1), std::invalid_argument);
  const auto thin = mesh3(3, 4, 5, [](size_t, size_t, size_t) { return 1.0; });
  if constexpr (std::is_same_v<TypeParam, RF_FieldMap_CINT>)
    EXPECT_THROW(TypeParam(thin, thin, thin, 0, 0, 0, 0, 0, 1, 1, 1, -1, 1e9, 1), std::invalid_argument);
  else
    EXPECT_NO_THROW(TypeParam(thin, thin, thin, 0, 0, 0, 0, 0, 1, 1, 1, -1, 1e9, 1));
}

TEST(RF_FieldMap, EmptyMeshGivesNoStepsAndZeroField)
{
  const ComplexMesh3d empty(0, 0, 0);
  RF_FieldMap_LINT map(empty, empty, empty, empty, empty, empty, 0, 0, 0.01, 0.01, 0.01, -1, 1e9, 1);
  EXPECT_EQ(map.get_nsteps(), 0);
  EXPECT_EQ(map.get_length(), 0.0);
  map.set_t0(0.0);
  EXPECT_EQ(map.get_field(0, 0, 0, 0).first[2], 0.0);
  map.set_smooth(2.0);
}

// The cubic B-spline reproduces data linear in the node index exactly, as the linear
// interpolation does.
TEST(RF_FieldMap, CubicAndLinearAgreeOnLinearData)
{
  const auto lin = [](size_t i, size_t j, size_t k) { return std::complex<double>(1.0 + 2.0 * i - j + 0.5 * k, k); };
  const auto f = mesh3(5, 6, 7, lin);
  RF_FieldMap_LINT L(f, f, f, f, f, f, 0, 0, 0.001, 0.001, 0.001, -1, 1e9, 1);
  RF_FieldMap_CINT C(f, f, f, f, f, f, 0, 0, 0.001, 0.001, 0.001, -1, 1e9, 1);
  L.set_t0(0.0);
  C.set_t0(0.0);
  for (const double x : {0.0, 1.3, 3.99})
    for (const double z : {0.0, 2.7, 6.0}) {
      const auto [El, Bl] = L.get_field_complex(x, 2.2, z, 17.0);
      const auto [Ec, Bc] = C.get_field_complex(x, 2.2, z, 17.0);
      EXPECT_NEAR(std::abs(El[0] - Ec[0]), 0.0, 1e-12);
      EXPECT_NEAR(std::abs(Bl[2] - Bc[2]), 0.0, 1e-12);
    }
}

TYPED_TEST(RF_FieldMapBoth, CylindricalOnAndOffRestoresTheNodes)
{
  auto map = varied_half_map<TypeParam>();
  map->set_t0(0.0);
  const auto before = map->get_field_complex(1.3, 2.1, 20.0, 5.0);
  map->set_cylindrical(true);
  EXPECT_TRUE(map->is_cylindrical());
  map->set_cylindrical(true);
  map->set_cylindrical(false);
  const auto after = map->get_field_complex(1.3, 2.1, 20.0, 5.0);
  for (size_t m = 0; m < 3; ++m) {
    EXPECT_NEAR(std::abs(before.first[m] - after.first[m]), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(before.second[m] - after.second[m]), 0.0, 1e-12);
  }
}

// A polar map of radial E = r over a full turn: a point beyond the last radius is NaN,
// and the field inside points radially.
TEST(RF_FieldMap, CylindricalMapReadsRadialComponents)
{
  const size_t nr = 6, nt = 37;   // theta from 0 to a whole turn, both included
  const double hr = 0.001, ht = 2 * M_PI / (nt - 1);
  auto zero = mesh3(nr, nt, 4, [](size_t, size_t, size_t) { return 0.0; });
  // The nodes are given as (x, y) components and turned into (r, theta) by the mode switch.
  auto Ex = mesh3(nr, nt, 4, [&](size_t i, size_t j, size_t) { return std::complex<double>(i * std::cos(j * ht)); });
  auto Ey = mesh3(nr, nt, 4, [&](size_t i, size_t j, size_t) { return std::complex<double>(i * std::sin(j * ht)); });
  RF_FieldMap_LINT map(Ex, Ey, zero, 0, 0, 0, 0.0, 0.0, hr, ht, 0.01, -1, 0.0, 0.0);
  map.set_cylindrical(true);
  map.set_t0(0.0);
  const double theta = -0.05;   // just below 0: the last theta rows
  const auto E = map.get_field(3.2 * std::cos(theta), 3.2 * std::sin(theta), 10, 0).first;
  EXPECT_NEAR(E[0], 3.2 * std::cos(theta), 1e-9);
  EXPECT_NEAR(E[1], 3.2 * std::sin(theta), 1e-9);
  EXPECT_TRUE(std::isnan(map.get_field(3.6, 3.6, 10, 0).first[0]));   // r beyond the last node, inside the box
  EXPECT_NEAR(map.get_x1() - map.get_x0(), 0.010, 1e-12);
}

// A spacing with no whole node count per turn must not make the theta wrap loop.
TEST(RF_FieldMap, HugeOrZeroThetaSpacingDoesNotHang)
{
  const auto f = mesh3(4, 4, 4, [](size_t, size_t, size_t) { return 1.0; });
  for (const double hy : {1e6, 0.0, -1.0, NaN}) {
    RF_FieldMap_LINT map(f, f, f, 0, 0, 0, 0.0, 1000.0, 0.001, hy, 0.01, -1, 0.0, 0.0);
    map.set_cylindrical(true);
    map.set_t0(0.0);
    map.get_field(-0.5, -0.7, 5, 0);
    map.get_field(1e-3, 2.0, 5, 0);
  }
}

TEST(RF_FieldMap, MagneticOnlyMapWithNaNNodeLosesTheParticle)
{
  auto B = mesh3(4, 4, 4, [](size_t, size_t, size_t) { return 1.0; });
  B.elem(1, 1, 1) = NaN;
  RF_FieldMap_LINT map(0, 0, 0, B, B, B, 0, 0, 0.001, 0.001, 0.001, -1, 0.0, 0.0);
  map.set_t0(0.0);
  const auto [E, Bf] = map.get_field(1.0, 1.0, 1.0, 0);
  EXPECT_TRUE(std::isnan(E[2]));
  EXPECT_EQ(map.get_field(2.5, 2.5, 2.5, 0).first[2], 0.0);
}

TYPED_TEST(RF_FieldMapBoth, SmoothingKeepsAConstantAndTheNaNNodes)
{
  auto map = uniform_Ez_map<TypeParam>(5, 3e6);
  map->set_t0(0.0);
  map->set_smooth(2.0);
  for (const double x : {-20.0, 0.0, 13.0})
    for (const double z : {0.0, 37.0, 100.0})
      EXPECT_NEAR(map->get_field(x, 7.0, z, 0).first[2], 3e6, 3e6 * 1e-12);

  auto c = mesh3(6, 6, 6, [](size_t, size_t, size_t) { return 1.0; });
  c.elem(2, 2, 2) = NaN;
  TypeParam holed(c, c, c, c, c, c, 0, 0, 0.001, 0.001, 0.001, -1, 0.0, 0.0);
  holed.set_t0(0.0);
  holed.set_smooth(1.0);
  EXPECT_TRUE(std::isnan(holed.get_field(2.0, 2.0, 2.0, 0).first[0]));
  const double next = holed.get_field(5.0, 5.0, 5.0, 0).first[0];
  EXPECT_GT(next, 0.9);
  EXPECT_LT(next, 1.0 + 1e-12);
}

TEST(RF_FieldMap, SmoothingSpreadsAPeakAndIsRefusedInCylindricalMode)
{
  auto peak = mesh3(7, 7, 7, [](size_t i, size_t j, size_t k) { return i == 3 && j == 3 && k == 3 ? 1.0 : 0.0; });
  RF_FieldMap_LINT map(peak, peak, peak, 0, 0, 0, 0, 0, 0.001, 0.001, 0.001, -1, 0.0, 0.0);
  map.set_t0(0.0);
  map.set_cylindrical(true);
  map.set_smooth(1.0);
  map.set_cylindrical(false);
  EXPECT_NEAR(map.get_field(3.0, 3.0, 3.0, 0).first[2], 1.0, 1e-12);
  map.set_smooth(1.0);
  const double centre = map.get_field(3.0, 3.0, 3.0, 0).first[2];
  const double side = map.get_field(4.0, 3.0, 3.0, 0).first[2];
  EXPECT_LT(centre, 1.0);
  EXPECT_NEAR(side / centre, std::exp(-1.0), 1e-9);
}

TEST(RF_FieldMap, CloneCopiesNodesAndT0)
{
  auto map = varied_half_map<RF_FieldMap_CINT>();
  map->set_t0(12.0);
  map->set_phid(30.0);
  auto copy = std::dynamic_pointer_cast<RF_FieldMap_CINT>(map->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_t0(), 12.0);
  const auto a = map->get_field(1.0, 1.0, 10.0, 3.0), b = copy->get_field(1.0, 1.0, 10.0, 3.0);
  EXPECT_EQ(a.first[2], b.first[2]);
  EXPECT_EQ(a.second[1], b.second[1]);
}

namespace {

// A polar map of radius 24 mm (2 mm steps) whose nodes hold the radial field E = (x, y)
// [V/m per mm] and Ez = x, given as (x, y) components and switched to (r, theta) ones;
// nt angle nodes of step 2 pi / turn from theta0.
template <typename Map>
std::shared_ptr<Map> polar_map(size_t nt, size_t turn, double theta0 = 0.0)
{
  const double hr = 2.0, ht = 2 * M_PI / double(turn);
  const auto at = [=](size_t i, size_t j, auto f) { return f(hr * double(i), theta0 + ht * double(j)); };
  const auto Ex = mesh3(13, nt, 4, [&](size_t i, size_t j, size_t) { return at(i, j, [](double r, double t) { return r * std::cos(t); }); });
  const auto Ey = mesh3(13, nt, 4, [&](size_t i, size_t j, size_t) { return at(i, j, [](double r, double t) { return r * std::sin(t); }); });
  auto map = std::make_shared<Map>(Ex, Ey, Ex, 0, 0, 0, 0.0, theta0, hr / 1000, ht, 0.01, -1, 0.0, 0.0);
  map->set_cylindrical(true);
  map->set_t0(0.0);
  return map;
}

template <typename Map>
StaticVector<3> E_at(const Map &map, double x, double y)
{
  return map.get_field(x, y, 10.0, 0.0).first;
}

} // namespace

// An angle grid that closes on itself (its last node one step before a whole turn, or on
// it) is periodic: the wedge between the last node and the first has the field around it,
// and the mirror box of the nodes, smaller than the circle on a coarse grid, folds nothing.
TYPED_TEST(RF_FieldMapBoth, FullTurnPolarMapIsPeriodicInTheAngle)
{
  const struct {
    size_t nt, turn;
    double theta0;
  } grids[] = {{36, 36, 0.0}, {37, 36, 0.0}, {36, 36, -1.0}, {6, 6, 0.0}};
  for (const auto &g : grids) {
    const auto map = polar_map<TypeParam>(g.nt, g.turn, g.theta0);
    const double step = 2 * M_PI / double(g.turn), last = g.theta0 + double(g.turn - 1) * step;
    for (const double theta : {last + 0.5 * step, last + 0.9 * step, g.theta0 + 0.1 * step, M_PI / 2})
      for (const double r : {7.3, 23.5}) {
        const double x = r * std::cos(theta), y = r * std::sin(theta);
        const auto E = E_at(*map, x, y);
        EXPECT_NEAR(E[0], x, 1e-9 * r) << g.nt << " nodes, theta " << theta << ", r " << r;
        EXPECT_NEAR(E[1], y, 1e-9 * r) << g.nt << " nodes, theta " << theta << ", r " << r;
        if (g.turn == 36) {   // Ez = x interpolated across ten-degree steps
          EXPECT_NEAR(E[2], x, 0.01 * r) << g.nt << " nodes, theta " << theta << ", r " << r;
        }
      }
  }
}

// Beyond the largest radius a polar map is outside (NaN, the particle lost), also where the
// mirror fold of its box would bring the point back inside; within the radius a quarter
// map still stands for the whole plane by its mirrors.
TYPED_TEST(RF_FieldMapBoth, PolarMapEndsAtItsLargestRadiusBeforeAnyFold)
{
  const auto full = polar_map<TypeParam>(36, 36), quarter = polar_map<TypeParam>(10, 36);
  for (const auto &[map, x, y] : {std::tuple{full.get(), 30.0, 0.0}, std::tuple{full.get(), 0.0, -25.0},
                                  std::tuple{full.get(), 20.0, 20.0}, std::tuple{quarter.get(), -30.0, 5.0},
                                  std::tuple{quarter.get(), 5.0, -40.0}, std::tuple{quarter.get(), 17.5, 17.5}}) {
    const auto [E, B] = map->get_field(x, y, 10.0, 0.0);
    EXPECT_TRUE(std::isnan(E[0]) && std::isnan(E[2]) && std::isnan(B[1])) << x << ", " << y << ": " << E[0];
  }
  for (const auto &[x, y] : {std::pair{-10.0, 5.0}, std::pair{-3.0, -20.0}, std::pair{12.0, -7.0}}) {
    const auto E = E_at(*quarter, x, y);
    EXPECT_NEAR(E[0], x, 1e-9) << x << ", " << y;
    EXPECT_NEAR(E[1], y, 1e-9) << x << ", " << y;
  }
}
