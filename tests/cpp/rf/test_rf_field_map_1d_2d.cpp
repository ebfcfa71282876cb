/*
 * Checks the field maps built from nodes on the axis (1d) or on a z-r grid (2d), in their linear
 * (LINT) and cubic (CINT) kinds, against values worked out by hand, from Maxwell's equations or
 * from the spline's known response. Node spacings go in as metres, while get_field takes positions
 * in mm and time in mm/c, so a 0.001 spacing puts node k at k mm. Maps that oscillate are given t0
 * = 0 before their field values are compared, which makes the phase at t = 0 known. The helpers
 * convert between plain vectors and meshes, so that node values can be compared as lists.
 */
#include "rf/RF_FieldMap_1d.hh"
#include "rf/RF_FieldMap_2d.hh"

#include "rf_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <vector>

using namespace rf_test;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the real parts only, so it suits maps whose nodes were given as real numbers.
std::vector<double> real_nodes(const ComplexMesh1d &m)
{
  std::vector<double> v;
  for (size_t k = 0; k < m.size(); ++k) v.push_back(m.elem(k).real());
  return v;
}

ComplexMesh1d nodes_of(const std::vector<double> &v)
{
  return mesh1(v.size(), [&](size_t k) { return v[k]; });
}

} // namespace

TEST(RF_FieldMap_1d, SmoothingRebuildsFromTheGivenNodes)
{
  // The expected nodes are those of one pass that keeps both ends and replaces each inner node by
  // the mean of its old neighbours: (1 + 1) / 2 = 1, (0 + 0) / 2 = 0, (1 + 1) / 2 = 1. Updating in
  // place would give 0.5 in the middle instead.
  RF_FieldMap_1d_LINT map(nodes_of({1, 0, 1, 0, 1}), 0.01, -1, 1e9, 1);
  map.set_smooth(-1);
  EXPECT_EQ(real_nodes(map.get_Ez()), (std::vector<double>{1, 1, 0, 1, 1}));
  map.set_smooth(-1);   // from the given nodes again, not compounding
  EXPECT_EQ(real_nodes(map.get_Ez()), (std::vector<double>{1, 1, 0, 1, 1}));
  map.set_smooth(0);
  EXPECT_EQ(real_nodes(map.get_Ez()), (std::vector<double>{1, 0, 1, 0, 1}));
  // A sweep count no loop should run: the passes converge to the line between the ends.
  RF_FieldMap_1d_LINT ramp(nodes_of({0, 5, -3, 8, 4}), 0.01, -1, 1e9, 1);
  // The ends stay at 0 and 4 over four intervals, so the limit at node k is k itself, whatever the
  // inner nodes were.
  ramp.set_smooth(-1e300);
  const auto v = real_nodes(ramp.get_Ez());
  for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(v[k], static_cast<double>(k), 1e-12);
}

TEST(RF_FieldMap_1d, GaussianSmoothingKeepsAConstant)
{
  RF_FieldMap_1d_CINT map(mesh1(40, [](size_t) { return std::complex<double>(2e6, -1e6); }), 0.001, -1, 1e9, 1);
  map.set_smooth(2.0);
  // The loop includes the end nodes, where part of the Gaussian falls outside the mesh: the
  // constant survives there only if the weights that remain are normalised to 1.
  for (size_t k = 0; k < 40; ++k) {
    EXPECT_NEAR(map.get_Ez().elem(k).real(), 2e6, 2e6 * 1e-12);
    EXPECT_NEAR(map.get_Ez().elem(k).imag(), -1e6, 2e6 * 1e-12);
  }
}

TEST(RF_FieldMap_1d, ConstructionSettingsAndRefusals)
{
  // 101 nodes make 100 steps of 1 mm, hence z1 = 0.1 m. The direction is reduced to a sign: 5.0
  // reads back as 1, and NaN as -1.
  RF_FieldMap_1d_LINT map(mesh1(101, [](size_t) { return 1.0; }), 0.001, -1, 1.3e9, 5.0);
  EXPECT_EQ(map.get_nz(), 101.0);
  EXPECT_DOUBLE_EQ(map.get_z1(), 0.1);
  EXPECT_EQ(map.get_nsteps(), 100);
  EXPECT_EQ(map.get_direction(), 1.0);
  map.set_direction(NaN);
  EXPECT_EQ(map.get_direction(), -1.0);
  map.set_z0(0.02);
  // A negative length means up to the end of the mesh, counted from the current z0: 0.1 - 0.02 =
  // 0.08 m.
  map.set_length(-1);
  EXPECT_DOUBLE_EQ(map.get_length(), 0.08);
  // Three nodes are too few for the cubic map, while the linear one below accepts even an empty
  // mesh.
  EXPECT_THROW(RF_FieldMap_1d_CINT(mesh1(3, [](size_t) { return 1.0; }), 0.01, -1, 1e9, 1), std::invalid_argument);
  RF_FieldMap_1d_LINT empty(ComplexMesh1d(0), 0.01, -1, 1e9, 1);
  EXPECT_EQ(empty.get_nsteps(), 0);
  EXPECT_EQ(empty.get_length(), 0.0);
}

TEST(RF_FieldMap_1d, AxisWindowAndStaticField)
{
  RF_FieldMap_1d_CINT map(mesh1(21, [](size_t k) { return std::sin(0.1 * k); }), 0.001, -1, 1e9, 0.0);
  map.set_static_Bfield(0.0, 0.0, 0.2);
  // direction 0: no oscillation, no RF magnetic field, nothing to warn of
  LogCapture log;
  const auto [E, B] = map.get_field(0.0, 0.0, 10.0, 123.0);
  EXPECT_EQ(E[0], 0.0);
  EXPECT_EQ(E[1], 0.0);
  EXPECT_EQ(B[0], 0.0);
  EXPECT_EQ(B[2], 0.2);
  // Off the axis the radial E follows from the slope of Ez along z, which the sine nodes make
  // non-zero; without oscillation there is still no azimuthal B.
  const auto off = map.get_field(0.5, 0.0, 10.3, 99.0);
  EXPECT_NE(off.first[0], 0.0);
  EXPECT_EQ(off.second[1], 0.0);
  // The last node is at 20 mm. Just past it the static field vanishes too, as it belongs to the
  // map's window.
  EXPECT_EQ(map.get_field(0.0, 0.0, 20.0 + 1e-9, 0).second[2], 0.0);
  EXPECT_TRUE(std::isnan(map.get_field(NaN, 0.0, 10.0, 0).first[2]));
}

TEST(RF_FieldMap_1d, UnsetT0WarnsOnceUntilSet)
{
  RF_FieldMap_1d_LINT map(mesh1(5, [](size_t) { return 1.0; }), 0.01, -1, 1e9, 1);
  LogCapture log;
  for (int i = 0; i < 100; ++i) map.get_field(0, 0, 1, i);
  const std::string text = log.text.str();
  const std::string line = "the reference time 't0' is not set in RF_FieldMap_1d(). Set it or use autophase() "
                           "to have Halvetra set it for you.\n";
  ASSERT_NE(text.find(line), std::string::npos);
  // The first and the last occurrence coincide only if the hundred calls logged the line once.
  EXPECT_EQ(text.find(line), text.rfind(line));
  map.set_t0(0.0);
  log.text.str("");
  map.get_field(0, 0, 1, 0);
  EXPECT_EQ(log.text.str(), "");
}

// The paraxial expansion cancels div E exactly and leaves the azimuthal component of
// curl E + dB/dt at third order in r: the residual falls by 8 when r halves.
TEST(RF_FieldMap_1d, OffAxisFieldSatisfiesMaxwellNearTheAxis)
{
  const double E0 = 1e7, L = 100.0, hz = 0.5;
  // 201 nodes at 0.5 mm span exactly L, and sin^2 brings both Ez and its slope to zero at the two
  // ends.
  RF_FieldMap_1d_CINT map(mesh1(201, [&](size_t k) { return E0 * std::pow(std::sin(M_PI * k * hz / L), 2); }),
                          hz / 1000, -1, 1.3e9, 1);
  map.set_t0(0.0);
  const double h = 0.01, dt = 0.01, c = 299792458.0;
  const auto field = [&](double x, double y, double z, double t) { return map.get_field(x, y, z, t); };
  // Central difference of one field component along x, y, z (axis 0 to 2) or time (axis 3). Time
  // is in mm/c, so the time derivatives of B below need the factor c to match a curl taken per mm.
  const auto d = [&](int axis, int component, bool magnetic, double x, double y, double z, double t) {
    double p[4] = {x, y, z, t}, q[4] = {x, y, z, t};
    const double step = axis == 3 ? dt : h;
    p[axis] += step;
    q[axis] -= step;
    const auto fp = field(p[0], p[1], p[2], p[3]), fq = field(q[0], q[1], q[2], q[3]);
    const auto &vp = magnetic ? fp.second : fp.first;
    const auto &vq = magnetic ? fq.second : fq.first;
    return (vp[component] - vq[component]) / (2 * step);
  };
  const auto residuals = [&](double r) {
    // The 0.6 and 0.8 keep the distance from the axis equal to r while both transverse components
    // take part.
    const double x = r * 0.6, y = r * 0.8, z = 40.25, t = 37.0;   // z mid-cell, away from the knots
    const double div = d(0, 0, false, x, y, z, t) + d(1, 1, false, x, y, z, t) + d(2, 2, false, x, y, z, t);
    const double cx = d(1, 2, false, x, y, z, t) - d(2, 1, false, x, y, z, t) + c * d(3, 0, true, x, y, z, t);
    const double cy = d(2, 0, false, x, y, z, t) - d(0, 2, false, x, y, z, t) + c * d(3, 1, true, x, y, z, t);
    const double cz = d(0, 1, false, x, y, z, t) - d(1, 0, false, x, y, z, t) + c * d(3, 2, true, x, y, z, t);
    return std::make_pair(std::fabs(div), std::sqrt(cx * cx + cy * cy + cz * cz));
  };
  const auto [div2, curl2] = residuals(2.0);
  const auto [div1, curl1] = residuals(1.0);
  EXPECT_LT(div2, E0 * 1e-8);   // the finite differences' own error
  EXPECT_LT(div1, E0 * 1e-8);
  // The curl residual must stand clear of the differencing error, or the ratio below would compare
  // noise; 8 is (2 / 1)^3.
  EXPECT_GT(curl2, E0 * 1e-8);
  EXPECT_NEAR(curl2 / curl1, 8.0, 0.5);
}

// The cubic maps smooth rather than interpolate: a wave e^(-ikz) on nodes h apart comes out
// scaled by (2 + cos kh) / 3, about 1 - (kh)^2 / 6, at the nodes and between them alike
// (the bias the README states); the linear map passes through the nodes.
TEST(RF_FieldMap_1d, CubicMapScalesAWaveByTheSplineFactor)
{
  const double kh = 0.2, hz = 0.5;   // mm
  const auto wave = mesh1(101, [&](size_t j) { return std::polar(1.0, -kh * double(j)); });
  RF_FieldMap_1d_CINT cubic(wave, hz / 1000, -1, 0.0, 0);
  RF_FieldMap_1d_LINT linear(wave, hz / 1000, -1, 0.0, 0);
  // At a node the cubic B-spline weighs the neighbours 1/6, 4/6, 1/6, and the wave turns that into
  // (4 + 2 cos kh) / 6, here 0.99336.
  const double factor = (2.0 + std::cos(kh)) / 3.0;
  for (const double u : {20.0, 20.5, 33.3, 71.8}) {
    EXPECT_NEAR(std::abs(cubic.get_field_complex(0.0, 0.0, u * hz, 0.0).first[2]), factor, 1e-5) << u;
    // std::arg returns a phase within one turn, so the expected one is wrapped as well: at u = 20,
    // -4 becomes 2.283.
    EXPECT_NEAR(std::arg(cubic.get_field_complex(0.0, 0.0, u * hz, 0.0).first[2]), std::remainder(-kh * u, 2 * M_PI), 1e-5) << u;
  }
  EXPECT_NEAR(std::abs(linear.get_field_complex(0.0, 0.0, 40.0 * hz, 0.0).first[2]), 1.0, 1e-15);
}

TEST(RF_FieldMap_2d, QuadratureRuleAndProjection)
{
  // The first index runs along z and the second along r. Values grow by 10% per radial node, so at
  // r = 2 mm each component is 1.2 times its axis value.
  const auto m = [](double v) {
    ComplexMesh2d g(10, 5);
    for (size_t i = 0; i < 10; ++i)
      for (size_t j = 0; j < 5; ++j) g.elem(i, j) = v * (1.0 + 0.1 * j);
    return g;
  };
  // The meshes are Er, Ez, Bphi and Bz. As all are real, B is taken in quadrature, multiplied by
  // -i: the axis check reads -0.25 as the imaginary part, and a quarter period later the time
  // factor i turns it back into +B.
  RF_FieldMap_2d_LINT map(m(2.0), m(3.0), m(0.5), m(0.25), 0.001, 0.001, -1, 1e9, 1);
  EXPECT_EQ(map.get_nz(), 10.0);
  EXPECT_EQ(map.get_nr(), 5.0);
  EXPECT_EQ(map.get_nsteps(), 9);
  map.set_t0(0.0);
  // At t0 the real part of B is 0; a quarter period later it is the given B.
  const auto at_t0 = map.get_field(2.0, 0.0, 4.0, 0.0);
  EXPECT_NEAR(at_t0.second[1], 0.0, 1e-12);
  EXPECT_NEAR(at_t0.first[0], 2.0 * 1.2, 1e-12);
  const double quarter = map.get_period() / 4;
  const auto [Ex, Bx] = map.get_field(2.0, 0.0, 4.0, quarter);
  EXPECT_NEAR(Bx[1], -0.5 * 1.2, 1e-12);   // By = -Bphi at +x
  const auto [Ey, By] = map.get_field(0.0, 2.0, 4.0, quarter);
  EXPECT_NEAR(By[0], 0.5 * 1.2, 1e-12);    // Bx = +Bphi at +y
  // On the axis only the longitudinal components, read from the first column.
  const auto axis = map.get_field_complex(0.0, 0.0, 4.0, 0.0);
  EXPECT_EQ(axis.first[0], 0.0);
  EXPECT_NEAR(axis.first[2].real(), 3.0, 1e-12);
  EXPECT_NEAR(axis.second[2].imag(), -0.25, 1e-12);
  // A complex map keeps B as given.
  ComplexMesh2d cz = m(0.25);
  // One imaginary part in a single node is enough to make the whole map count as complex. The node
  // lies off the axis, so the value read there at z = 4 mm is still 0.25.
  cz.elem(3, 3) += std::complex<double>(0.0, 1e-3);
  RF_FieldMap_2d_LINT complex_map(m(2.0), m(3.0), m(0.5), cz, 0.001, 0.001, -1, 1e9, 1);
  complex_map.set_t0(0.0);
  EXPECT_NEAR(complex_map.get_field(0.0, 0.0, 4.0, 0.0).second[2], 0.25, 1e-12);
}

TEST(RF_FieldMap_2d, RefusalsAndMagneticOnlyNaN)
{
  ComplexMesh2d a(10, 5), b(10, 6), short_axis(3, 6);
  EXPECT_THROW(RF_FieldMap_2d_LINT(a, b, a, a, 0.001, 0.001, -1, 1e9, 1), std::invalid_argument);
  // The limit for the cubic map holds along z too: six radial nodes do not make up for three axial
  // ones. A 0 stands for an absent component.
  EXPECT_THROW(RF_FieldMap_2d_CINT(short_axis, short_axis, 0, 0, 0.001, 0.001, -1, 1e9, 1), std::invalid_argument);
  ComplexMesh2d B(6, 6);
  for (size_t i = 0; i < 6; ++i)
    for (size_t j = 0; j < 6; ++j) B.elem(i, j) = 1.0;
  B.elem(2, 3) = NaN;
  RF_FieldMap_2d_CINT map(0, 0, B, B, 0.001, 0.001, -1, 0.0, 0);
  map.set_t0(0.0);
  // The point falls on the NaN node, z index 2 and r index 3. The map has no electric mesh, yet
  // the NaN must show in E as well.
  EXPECT_TRUE(std::isnan(map.get_field(3.0, 0.0, 2.0, 0).first[2]));
  RF_FieldMap_2d_LINT empty;
  EXPECT_EQ(empty.get_nsteps(), 0);
  EXPECT_EQ(empty.get_field(0, 0, 0, 0).first[2], 0.0);
}
