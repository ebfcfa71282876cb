/*
 * Checks axisymmetric magnetic maps, built from on-axis Bz samples or from Br and Bz on a (z, r)
 * grid, against fields with a known closed form, with linear and cubic interpolation. Mesh steps
 * go in as metres, while get_field takes mm and returns the pair (E, B). The 1D map derives its
 * off-axis field from derivatives of Bz; the 2D map interpolates Br and projects it on x and y.
 * The window tests fix where a static field still counts.
 */
#include "fieldmaps/Static_Magnetic_FieldMap_1d.hh"
#include "fieldmaps/Static_Magnetic_FieldMap_2d.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

Mesh1d nodes(const std::vector<double> &v)
{
  Mesh1d m(v.size());
  for (size_t i = 0; i < v.size(); ++i) m.elem(i) = v[i];
  return m;
}

// f receives node indices, not positions, and as a plain function pointer it accepts only lambdas
// without captures.
Mesh2d mesh2(size_t nz, size_t nr, double (*f)(double, double))
{
  Mesh2d m(nz, nr);
  for (size_t i = 0; i < nz; ++i)
    for (size_t j = 0; j < nr; ++j) m.elem(i, j) = f(double(i), double(j));
  return m;
}

using Map1d = Static_Magnetic_FieldMap_1d<Mesh1d_LINT>;
using Map1d_CINT = Static_Magnetic_FieldMap_1d<Mesh1d_CINT>;
using Map2d = Static_Magnetic_FieldMap_2d<TMesh2d_LINT<StaticVector<2>>>;
using Map2d_CINT = Static_Magnetic_FieldMap_2d<TMesh2d_CINT<StaticVector<2>>>;

} // namespace

TEST(StaticMagneticFieldMap1d, NeighbourAveragingAndRestoring)
{
  Map1d map(nodes({0, 0, 4, 0, 0}), 0.001);
  // One pass gives a node the mean of its two neighbours: nodes 1 and 3 become (0 + 4) / 2 = 2,
  // node 2 becomes 0.
  map.set_smooth(-1);
  const Mesh1d a = map.get_Bz();
  EXPECT_EQ(std::vector<double>(a.data(), a.data() + 5), (std::vector<double>{0, 2, 0, 2, 0}));
  // These strengths bring back the input, so smoothing starts from the original samples and not
  // from the last result.
  for (const double s : {-0.5, 0.0, double(NAN)}) {
    map.set_smooth(s);
    const Mesh1d b = map.get_Bz();
    EXPECT_EQ(std::vector<double>(b.data(), b.data() + 5), (std::vector<double>{0, 0, 4, 0, 0})) << s;
  }
  map.set_smooth(-1e300);   // converges instead of running for ever
  EXPECT_NEAR(map.get_Bz().elem(2), 0.0, 1e-12);
}

TEST(StaticMagneticFieldMap1d, GaussianSmoothingFallsOffTowardBothEnds)
{
  Map1d_CINT map(nodes(std::vector<double>(16, 1.0)), 0.001);
  map.set_smooth(2);
  const Mesh1d b = map.get_Bz();
  // Beyond the ends the samples count as zero and the weights are not renormalised. Half of a
  // symmetric kernel plus half its centre weight remains at node 0: 0.5 + 0.282 / 2 = 0.641.
  EXPECT_NEAR(b.elem(0), 0.641, 5e-4);
  EXPECT_NEAR(b.elem(1), 0.861, 5e-4);
  EXPECT_NEAR(b.elem(2), 0.965, 5e-4);
  EXPECT_NEAR(b.elem(8), 1.000, 5e-4);
  EXPECT_NEAR(b.elem(15), b.elem(0), 1e-12);
}

TEST(StaticMagneticFieldMap1d, OffAxisFieldFollowsTheParaxialExpansion)
{
  // Bz = 0.1 u on nodes of 2 mm: dBz/dz = 0.05 T/mm, so Br = -(r/2) 0.05.
  std::vector<double> v(10);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.1 * double(i);
  for (const bool cubic : {false, true}) {
    std::unique_ptr<GenericField> map;
    if (cubic)
      map = std::make_unique<Map1d_CINT>(nodes(v), 0.002);
    else
      map = std::make_unique<Map1d>(nodes(v), 0.002);
    // z = 7 mm is u = 3.5, hence Bz = 0.35. A linear profile makes both interpolations agree.
    const auto [E, B] = map->get_field(3.0, 4.0, 7.0, 0.0);
    EXPECT_NEAR(B[0], -0.5 * 3.0 * 0.05, 1e-12) << cubic;
    EXPECT_NEAR(B[1], -0.5 * 4.0 * 0.05, 1e-12);
    EXPECT_NEAR(B[2], 0.35, 1e-12);
    EXPECT_EQ(E, StaticVector<3>());
  }
}

TEST(StaticMagneticFieldMap1d, CubicCurvatureEntersOffAxisBz)
{
  // Bz = u^2 per node: Bz'' = 2 / hz^2 in the interior, so Bz(r) = Bz - r^2 / (2 hz^2).
  std::vector<double> v(12);
  for (size_t i = 0; i < v.size(); ++i) v[i] = double(i * i);
  Map1d_CINT map(nodes(v), 0.001);
  const double on_axis = map.get_field(0.0, 0.0, 5.5, 0.0).second[2];
  const double off_axis = map.get_field(0.3, 0.4, 5.5, 0.0).second[2];
  // The first 0.25 is r^2 = 0.3^2 + 0.4^2, the second the 1/4 of the paraxial term r^2 Bz'' / 4.
  EXPECT_NEAR(on_axis - off_axis, 0.25 * 0.25 * 2.0, 1e-12);
}

TEST(StaticMagneticFieldMap1d, WindowAndStaticField)
{
  Map1d map(nodes({1, 1, 1, 1}), 0.001, 0.005);   // mesh ends at 3 mm, element at 5 mm
  map.set_static_Bfield(0.1, 0.2, 0.3);
  EXPECT_EQ(map.get_field(0.0, 0.0, 1.0, 0.0).second, StaticVector<3>(0.1, 0.2, 1.3));
  // Between the last node and the element's end only the static field is left; outside the element
  // that vanishes too.
  EXPECT_EQ(map.get_field(1.0, 0.0, 4.0, 0.0).second, StaticVector<3>(0.1, 0.2, 0.3));
  EXPECT_EQ(map.get_field(1.0, 0.0, 5.5, 0.0).second, StaticVector<3>());
  EXPECT_EQ(map.get_field(1.0, 0.0, -0.5, 0.0).second, StaticVector<3>());
  map.set_z0(-0.002);
  map.set_length(-1);
  EXPECT_NEAR(map.get_length(), 0.005, 1e-15);
  // z0 moves z = 1 mm to -1 mm on the mesh. Ahead of node 0 even the static field is dropped,
  // unlike past the last node.
  EXPECT_EQ(map.get_field(1.0, 0.0, 1.0, 0.0).second, StaticVector<3>());   // mesh z < 0
  EXPECT_TRUE(std::isnan(map.get_field(NAN, 0.0, 3.0, 0.0).first[0]));
}

TEST(StaticMagneticFieldMap2d, BilinearMidpointsAndProjection)
{
  const Mesh2d Br = mesh2(10, 5, [](double i, double j) { return 0.01 * j + 0.001 * i; });
  const Mesh2d Bz = mesh2(10, 5, [](double i, double j) { return 1.0 + 0.1 * j; });
  Map2d map(Br, Bz, 0.002, 0.001);
  EXPECT_EQ(map.get_nz(), 10.0);
  EXPECT_EQ(map.get_nr(), 5.0);
  EXPECT_EQ(map.get_nsteps(), 9);
  EXPECT_NEAR(map.get_length(), 0.009, 1e-15);
  // r = 5 mm: halfway between radial nodes 2 and 3, at z node 4
  const auto B = map.get_field(3.0, 4.0, 4.0, 0.0).second;
  // Radial node 2.5 and z node 4 give 0.025 + 0.004 = 0.029, which x / r = 0.6 and y / r = 0.8
  // share out.
  const double Br_mid = 0.01 * 2.5 + 0.004;
  EXPECT_NEAR(B[0], 3.0 / 5.0 * Br_mid, 1e-14);
  EXPECT_NEAR(B[1], 4.0 / 5.0 * Br_mid, 1e-14);
  EXPECT_NEAR(B[2], 1.25, 1e-14);
  map.set_static_Bfield(0.5, 0, 0);
  // Br is 0.004 at this axis node, so a map that used it would show here; x / r has no value at r
  // = 0.
  EXPECT_EQ(map.get_field(0.0, 0.0, 4.0, 0.0).second, StaticVector<3>(0.5, 0.0, 1.0));   // axis: Br unread
  EXPECT_EQ(map.get_field(9.0, 0.0, 4.0, 0.0).second, StaticVector<3>(0.5, 0.0, 0.0));   // beyond nr
  EXPECT_EQ(map.get_field(1.0, 0.0, 9.5, 0.0).second, StaticVector<3>());                // beyond the exit
  EXPECT_THROW(Map2d(Br, mesh2(10, 4, [](double, double) { return 0.0; }), 0.001, 0.001), std::invalid_argument);
}

TEST(StaticMagneticFieldMap2d, CubicMapOfUniformFieldIsUniform)
{
  const Mesh2d Br = mesh2(8, 6, [](double, double) { return 0.0; });
  const Mesh2d Bz = mesh2(8, 6, [](double, double) { return 2.0; });
  const Map2d_CINT map(Br, Bz, 0.001, 0.001);
  const auto B = map.get_field(1.2, -2.1, 3.3, 0.0).second;
  EXPECT_NEAR(B[2], 2.0, 1e-14);
  EXPECT_NEAR(B[0], 0.0, 1e-14);
}
