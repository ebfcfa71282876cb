/*
 * Checks three layers of the mesh templates: storage and sizes, linear (LINT) and cubic (CINT)
 * evaluation, and deposition of a value onto nodes. The tests set node values through elem or
 * data, then compare evaluators and deposits with closed forms or hand-worked numbers. Coordinates
 * are in units of the node index, so an axis of n nodes covers 0 to n - 1, both ends included.
 * Outside that span an evaluation gives zero and a deposit leaves the nodes alone, while elem with
 * an index out of range reaches a dummy element kept by the mesh.
 */
#include "core/StaticVector.hh"
#include "src-numtools/DefaultMeshes.hh"
#include "src-numtools/TMesh1d.hh"
#include "src-numtools/TMesh2d.hh"
#include "src-numtools/TMesh3d.hh"
#include "src-numtools/fftwAllocator.hh"

#include <gtest/gtest.h>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Chooses the 3-D or 2-D loop at compile time by whether the mesh has size3(), so the three-index
// elem call is never instantiated for a 2-D mesh. The last index runs fastest, so a callback that
// draws random numbers is called in storage order.
template <typename Mesh, typename F>
void fill(Mesh &m, F f)
{
  for (size_t i = 0; i < m.size1(); ++i)
    for (size_t j = 0; j < m.size2(); ++j)
      if constexpr (requires { m.size3(); })
        for (size_t k = 0; k < m.size3(); ++k) m.elem(i, j, k) = f(i, j, k);
      else
        m.elem(i, j) = f(i, j);
}

template <typename Mesh>
Mesh mesh1d(std::vector<double> v)
{
  Mesh m(v.size());
  for (size_t i = 0; i < v.size(); ++i) m.elem(i) = v[i];
  return m;
}

// Coordinates in [0, n - 1] on every cell, on both ends and right at every node.
std::vector<double> sample_points(size_t n)
{
  // For n = 3 this gives 0, 0.13, 0.5, 0.97, 1, 1.13, 1.5, 1.97 and 2. With n = 1 the loop body
  // does not run and only 0 is left, the single valid coordinate of such an axis.
  std::vector<double> x;
  for (size_t i = 0; i + 1 < n; ++i)
    for (double t : {0.0, 0.13, 0.5, 0.97}) x.push_back(i + t);
  x.push_back(n - 1.0);
  return x;
}

} // namespace

TEST(MeshContainer, DefaultsAreFourZeroNodesPerAxis)
{
  const TMesh3d<double> m;
  EXPECT_EQ(m.size1(), 4u);
  EXPECT_EQ(m.size2(), 4u);
  EXPECT_EQ(m.size3(), 4u);
  for (size_t n = 0; n < 64; ++n) EXPECT_EQ(m.data()[n], 0.0);
  EXPECT_EQ(m.elem(4, 0, 0), 0.0);
  // ASSERT rather than EXPECT, because the loop below reads 16 elements through the raw pointer
  // and must not run on a smaller mesh.
  ASSERT_EQ(DefaultComplexMesh2d.size1() * DefaultComplexMesh2d.size2(), 16u);
  for (size_t n = 0; n < 16; ++n) EXPECT_EQ(DefaultComplexMesh2d.data()[n], std::complex<double>());
  EXPECT_EQ(DefaultMesh1d.size(), 4u);
  EXPECT_EQ(DefaultMesh3d.size3(), 4u);
}

TEST(MeshContainer, OutOfRangeAccessGoesToTheDummyElement)
{
  TMesh3d<double> m;
  // Index 4 is one past the end of a four-node axis. The write must leave all 64 nodes at zero,
  // and the read below through a different bad index finds the 7 again, since both land on the
  // same dummy.
  m.elem(4, 0, 0) = 7;
  for (size_t n = 0; n < 64; ++n) EXPECT_EQ(m.data()[n], 0.0);
  EXPECT_EQ(m.elem(0, 9, 0), 7.0);

  TMesh1d<double> line(3);
  line.elem(3) = 2;
  EXPECT_EQ(line.elem(100), 2.0);
  EXPECT_EQ(line.elem(0) + line.elem(1) + line.elem(2), 0.0);
}

TEST(MeshContainer, StorageIsRowMajorWithTheLastIndexFastest)
{
  TMesh2d<double> a(2, 3);
  a.elem(1, 2) = 1;
  // Flat index 1 * 3 + 2 = 5; in three dimensions below, (1 * 3 + 2) * 4 + 3 = 23, the last
  // element.
  EXPECT_EQ(a.data()[5], 1.0);
  TMesh3d<double> b(2, 3, 4);
  b.elem(1, 2, 3) = 1;
  EXPECT_EQ(b.data()[23], 1.0);
}

TEST(MeshContainer, ResizeKeepsFlatPositions)
{
  TMesh2d<double> m(3, 3);
  for (int n = 0; n < 9; ++n) m.data()[n] = n;
  TMesh2d<double> smaller = m, larger = m;
  // Resizing does not keep values at their (i, j). Element (1, 0) was flat position 3 in the 3 x 3
  // mesh but is position 2 in the 2 x 2 one, so it now reads 2. Growing to 4 x 4 keeps the first
  // nine flat values and fills the other seven with zero.
  smaller.resize(2, 2);
  EXPECT_EQ(smaller.elem(0, 0), 0.0);
  EXPECT_EQ(smaller.elem(0, 1), 1.0);
  EXPECT_EQ(smaller.elem(1, 0), 2.0);
  EXPECT_EQ(smaller.elem(1, 1), 3.0);
  larger.resize(4, 4);
  for (int n = 0; n < 16; ++n) EXPECT_EQ(larger.data()[n], n < 9 ? n : 0.0) << n;
}

TEST(MeshContainer, CopiesAreIndependentOfTheirSource)
{
  TMesh3d<double> source(2, 2, 2);
  source.elem(1, 1, 1) = 3;
  const TMesh3d<double> copy = source;
  source.elem(1, 1, 1) = 4;
  // Writes the source's dummy after the copy was made; the copy's own dummy must still read zero.
  source.elem(5, 5, 5) = 9;
  EXPECT_EQ(copy.elem(1, 1, 1), 3.0);
  EXPECT_EQ(copy.elem(5, 5, 5), 0.0);

  TMesh1d<double, fftwAllocator<double>> a(3);
  a.elem(2) = 1;
  // The declarators are initialised from left to right, so b is copied before a is moved from.
  // Changing b afterwards must not show in moved.
  TMesh1d<double, fftwAllocator<double>> b = a, moved = std::move(a);
  b.elem(2) = 5;
  EXPECT_EQ(moved.elem(2), 1.0);
}

TEST(MeshContainer, SizesWhoseProductOverflowsAreRefused)
{
  // 2^33 squared is 2^66, which wraps to 0 in a 64-bit size_t, as does big * big * 4 = 2^68. An
  // unchecked product would therefore look like a tiny allocation instead of an impossible one.
  const size_t big = size_t(1) << 33;
  EXPECT_THROW(TMesh2d<double>(big, big), std::length_error);
  TMesh3d<double> m(2, 2, 2);
  EXPECT_THROW(m.resize(big, big, 4), std::length_error);
  EXPECT_EQ(m.size1(), 2u); // unchanged
}

TEST(MeshContainer, EmptyAxisGivesZeroEverywhere)
{
  TMesh3d_CINT<double> c(4, 0, 4);
  TMesh3d_LINT<double> l(4, 4, 0);
  TMesh1d_CINT<double> e(0);
  EXPECT_EQ(c(0, 0, 0), 0.0);
  EXPECT_EQ(c.deriv_x(1, 0, 1), 0.0);
  EXPECT_EQ(l(0, 0, 0), 0.0);
  EXPECT_EQ(e(0), 0.0);
  // With no nodes along y even (0, 0, 0) is out of range, so this write goes to the dummy.
  c.elem(0, 0, 0) = 1;
  EXPECT_EQ(c.elem(3, 3, 3), 1.0); // the dummy
}

TEST(LinearMesh, OneDimensionalExamples)
{
  // At 1.25 the value is 3 + 0.25 * (7 - 3) = 4. The last node, x = 2, still belongs to the mesh,
  // but the smallest step past either end gives 0 rather than an extrapolated or clamped value.
  const auto m = mesh1d<Mesh1d_LINT>({1, 3, 7});
  const std::vector<std::pair<double, double>> cases = {
      {0.5, 2}, {1.25, 4}, {2, 7}, {2.0000001, 0}, {-0.0000001, 0}, {0, 1}};
  for (auto [x, v] : cases) EXPECT_DOUBLE_EQ(m(x), v) << x;
  // A one-node axis has no cell to interpolate in, so x = 0 is its only valid coordinate.
  const auto single = mesh1d<Mesh1d_LINT>({5});
  EXPECT_EQ(single(0), 5.0);
  EXPECT_EQ(single(1e-12), 0.0);
}

TEST(LinearMesh, TwoDimensionalLastNodeDropsOut)
{
  TMesh2d_LINT<double> m(2, 2);
  fill(m, [](size_t i, size_t j) { return i + 2.0 * j; });
  EXPECT_DOUBLE_EQ(m(0.5, 0.5), 1.5);
  // At x = 1 there is no node 2 to pair with, so the result comes from row 1 alone: halfway
  // between 1 and 3 is 2. At (1, 1) both axes are on their last node.
  EXPECT_DOUBLE_EQ(m(1, 0.5), 2);
  EXPECT_DOUBLE_EQ(m(1, 1), 3);
}

TEST(LinearMesh, ComplexAndVectorComponentsInterpolateIndependently)
{
  ComplexMesh1d_LINT c(2);
  c.elem(0) = {1, -2};
  c.elem(1) = {3, 4};
  // Real part 1 + 0.25 * 2 = 1.5, imaginary part -2 + 0.25 * 6 = -0.5.
  EXPECT_EQ(c(0.25), std::complex<double>(1.5, -0.5));

  TMesh3d_LINT<StaticVector<3>> v(2, 2, 2);
  fill(v, [](size_t i, size_t j, size_t k) { return StaticVector<3>(i, 2.0 * j, -3.0 * k); });
  const StaticVector<3> r = v(0.25, 0.5, 0.75);
  EXPECT_DOUBLE_EQ(r[0], 0.25);
  EXPECT_DOUBLE_EQ(r[1], 1.0);
  EXPECT_DOUBLE_EQ(r[2], -2.25);
}

// Data linear in the indices come back unchanged from every evaluator, in every cell,
// on every face, for axes of 1 to 6 nodes.
TEST(MeshEvaluation, LinearDataAreReproducedByEveryVariant)
{
  // The slopes differ in size and sign, so an evaluator that mixed up two axes would miss the
  // expected values.
  const double a0 = 0.7, a1 = 1.3, a2 = -10.1, a3 = 100.5;
  for (size_t n : {1, 2, 3, 4, 5, 6}) {
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) v.push_back(a0 + a1 * i);
    const auto lin1 = mesh1d<Mesh1d_LINT>(v);
    const auto cub1 = mesh1d<Mesh1d_CINT>(v);
    for (double x : sample_points(n)) {
      EXPECT_NEAR(lin1(x), a0 + a1 * x, 1e-12) << n << " " << x;
      EXPECT_NEAR(cub1(x), a0 + a1 * x, 1e-12) << n << " " << x;
      EXPECT_NEAR(cub1.deriv(x), n > 1 ? a1 : 0, 1e-12) << n << " " << x;
    }
  }
  // One- and two-node axes appear here as x and as z, beside longer axes, so short axes are tested
  // in combination with normal ones.
  const std::vector<std::array<size_t, 3>> shapes = {{2, 3, 5}, {3, 4, 4}, {4, 5, 3}, {6, 7, 1}, {1, 4, 2}};
  for (auto [nx, ny, nz] : shapes) {
    const auto f2 = [&](double i, double j) { return a0 + a1 * i + a2 * j; };
    const auto f3 = [&](double i, double j, double k) { return a0 + a1 * i + a2 * j + a3 * k; };
    TMesh2d_LINT<double> l2(nx, ny);
    TMesh2d_CINT<double> c2(nx, ny);
    TMesh3d_LINT<double> l3(nx, ny, nz);
    TMesh3d_CINT<double> c3(nx, ny, nz);
    fill(l2, f2);
    fill(c2, f2);
    fill(l3, f3);
    fill(c3, f3);
    for (double x : sample_points(nx))
      for (double y : sample_points(ny)) {
        EXPECT_NEAR(l2(x, y), f2(x, y), 1e-12);
        EXPECT_NEAR(c2(x, y), f2(x, y), 1e-12);
        for (double z : sample_points(nz)) {
          EXPECT_NEAR(l3(x, y, z), f3(x, y, z), 1e-11) << x << " " << y << " " << z;
          EXPECT_NEAR(c3(x, y, z), f3(x, y, z), 1e-11) << x << " " << y << " " << z;
          // an axis of one node has no slope
          EXPECT_NEAR(c3.deriv_x(x, y, z), nx > 1 ? a1 : 0, 1e-11);
          EXPECT_NEAR(c3.deriv_y(x, y, z), ny > 1 ? a2 : 0, 1e-11);
          EXPECT_NEAR(c3.deriv_z(x, y, z), nz > 1 ? a3 : 0, 1e-11);
          for (double d : {c3.deriv2_x2(x, y, z), c3.deriv2_y2(x, y, z), c3.deriv2_z2(x, y, z),
                           c3.deriv2_xy(x, y, z), c3.deriv2_xz(x, y, z), c3.deriv2_yz(x, y, z)})
            EXPECT_NEAR(d, 0.0, 1e-10);
        }
      }
  }
}

TEST(MeshEvaluation, OutsideTheMeshAndNaNGiveTheZeroElement)
{
  // Nodes are all set to 1, so a zero result can only come from the range test and not from the
  // data.
  TMesh3d_CINT<double> c(4, 4, 4);
  TMesh3d_LINT<double> l(4, 4, 4);
  TMesh2d_CINT<double> c2(4, 4);
  TMesh2d_LINT<double> l2(4, 4);
  Mesh1d_CINT c1(4);
  Mesh1d_LINT l1(4);
  TMesh3d_CINT<StaticVector<4>> v(4, 4, 4);
  fill(c, [](auto...) { return 1.0; });
  fill(l, [](auto...) { return 1.0; });
  fill(c2, [](auto...) { return 1.0; });
  fill(l2, [](auto...) { return 1.0; });
  fill(v, [](auto...) { return StaticVector<4>(1, 1, 1, 1); });
  for (size_t i = 0; i < 4; ++i) c1.elem(i) = l1.elem(i) = 1.0;
  // 3 + 1e-12 is still distinct from 3 in double precision, so it lies just outside the last node.
  // NaN needs its own case because every ordered comparison with it is false: a test of the form x
  // < 0 || x > n - 1 would let it through.
  for (double bad : {-1e-12, 3 + 1e-12, NaN, Inf, -Inf}) {
    EXPECT_EQ(c1(bad), 0.0);
    EXPECT_EQ(c1.deriv(bad), 0.0);
    EXPECT_EQ(l1(bad), 0.0);
    EXPECT_EQ(c2(bad, 1), 0.0);
    EXPECT_EQ(l2(1, bad), 0.0);
    EXPECT_EQ(l(1, 1, bad), 0.0);
    EXPECT_EQ(v.deriv_y(1, bad, 1), StaticVector<4>());
    // Member pointers let one loop put the bad coordinate on each axis in turn for the value, a
    // first derivative, a mixed one and a pure second one.
    for (auto f : {&TMesh3d_CINT<double>::operator(), &TMesh3d_CINT<double>::deriv_x,
                   &TMesh3d_CINT<double>::deriv2_yz, &TMesh3d_CINT<double>::deriv2_z2}) {
      EXPECT_EQ((c.*f)(bad, 1, 1), 0.0);
      EXPECT_EQ((c.*f)(1, bad, 1), 0.0);
      EXPECT_EQ((c.*f)(1, 1, bad), 0.0);
    }
  }
  // Negative zero compares equal to zero and so counts as inside; z = 3 is the last node.
  EXPECT_EQ(c(-0.0, 0, 3), 1.0);
}

TEST(CubicMesh, OneDimensionalValuesAndDerivatives)
{
  struct Case {
    std::vector<double> nodes;
    double x, value, deriv;
  };
  // With four or more nodes the curve is a smoothing cubic: for the squares at x = 1 it gives (0 +
  // 4 * 1 + 4) / 6 = 4/3, not 1, with slope (4 - 0) / 2 = 2. Three nodes give the parabola through
  // them, here 1 + x^2, so 1.25 at 0.5. Two nodes give a straight line, and one node a constant
  // with slope 0, valid only at x = 0.
  const std::vector<Case> cases = {
      {{0, 1, 4, 9, 16}, 0, 0, 1},           {{0, 1, 4, 9, 16}, 0.5, 0.5416666666666666, 1.25},
      {{0, 1, 4, 9, 16}, 1, 4.0 / 3, 2},     {{0, 1, 4, 9, 16}, 2, 13.0 / 3, 4},
      {{0, 1, 4, 9, 16}, 3, 28.0 / 3, 6},    {{0, 1, 4, 9, 16}, 3.5, 12.541666666666666, 6.75},
      {{0, 1, 4, 9, 16}, 4, 16, 7},          {{1, 2, 5}, 0.5, 1.25, 1},
      {{1, 2, 5}, 1.5, 3.25, 3},             {{1, 2, 5}, 2, 5, 4},
      {{3, 7}, 0.25, 4, 4},                  {{3, 7}, 1, 7, 4},
      {{9}, 0, 9, 0},                        {{9}, 0.5, 0, 0},
  };
  for (const Case &c : cases) {
    const auto m = mesh1d<Mesh1d_CINT>(c.nodes);
    EXPECT_NEAR(m(c.x), c.value, 1e-13) << c.nodes.size() << " nodes at " << c.x;
    EXPECT_NEAR(m.deriv(c.x), c.deriv, 1e-13) << c.nodes.size() << " nodes at " << c.x;
  }
}

TEST(CubicMesh, SmoothsInteriorNodesAndKeepsTheEnds)
{
  const std::vector<double> v = {2, -1, 5, 3, 8, 0};
  const auto m = mesh1d<Mesh1d_CINT>(v);
  EXPECT_DOUBLE_EQ(m(0), v[0]);
  EXPECT_DOUBLE_EQ(m(5), v[5]);
  // For k = 1 this is (2 - 4 + 5) / 6 = 0.5 where the node holds -1: interior node values act as
  // control points and are not passed through.
  for (size_t k = 1; k < 5; ++k) EXPECT_NEAR(m(k), (v[k - 1] + 4 * v[k] + v[k + 1]) / 6, 1e-14);
}

// Value, slope and (3-D) second derivative agree from both sides of every node, on axes of
// 4 and more nodes and on 3-node axes of 2-D and 3-D meshes alike.
TEST(CubicMesh, ContinuousAcrossCellBoundaries)
{
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> r(-1, 1);
  const auto m1 = mesh1d<Mesh1d_CINT>({r(gen), r(gen), r(gen), r(gen), r(gen), r(gen)});
  // Node values within [-1, 1] keep the slope within 2 and the second derivative within 4, so
  // crossing a node by 2h moves the value by at most 4e-7 and the slope by at most 8e-7. Both stay
  // under the 1e-6 tolerance, while a real jump would normally far exceed it.
  const double h = 1e-7;
  for (double x = 1; x < 5; ++x) {
    EXPECT_NEAR(m1(x - h), m1(x + h), 1e-6);
    EXPECT_NEAR(m1.deriv(x - h), m1.deriv(x + h), 1e-6);
  }
  // The last node can only be approached from the left, since 5 + h is outside and would give 0.
  EXPECT_NEAR(m1(5 - h), m1(5), 1e-6);
  EXPECT_NEAR(m1.deriv(5 - h), m1.deriv(5), 1e-6);

  for (size_t nz : {3, 4, 5}) {
    TMesh3d_CINT<double> m(4, 3, nz);
    fill(m, [&](auto...) { return r(gen); });
    const double x = 1.3, y = 0.6;
    // Visits the interior nodes only; for nz = 3 that is just z = 1.
    for (double z = 1; z < nz - 1; ++z) {
      EXPECT_NEAR(m(x, y, z - h), m(x, y, z + h), 1e-6) << nz;
      EXPECT_NEAR(m.deriv_z(x, y, z - h), m.deriv_z(x, y, z + h), 1e-6) << nz;
      // The second derivative can change faster than the slope across the 2h step, hence the wider
      // tolerance.
      EXPECT_NEAR(m.deriv2_z2(x, y, z - h), m.deriv2_z2(x, y, z + h), 1e-5) << nz;
    }
    // The 3-node y axis: value and slope continuous at y = 1.
    EXPECT_NEAR(m(x, 1 - h, 0.5), m(x, 1 + h, 0.5), 1e-6);
    EXPECT_NEAR(m.deriv_y(x, 1 - h, 0.5), m.deriv_y(x, 1 + h, 0.5), 1e-6);
  }
  TMesh2d_CINT<double> m2(3, 5);
  fill(m2, [&](auto...) { return r(gen); });
  EXPECT_NEAR(m2(1 - h, 2.2), m2(1 + h, 2.2), 1e-6);
  EXPECT_NE(m2(1.2, 2.2), m2(1.7, 2.2)); // no step along the 3-node axis
}

TEST(CubicMesh, SecondDerivativesOfProductsAndSquares)
{
  TMesh3d_CINT<double> ij(5, 6, 4), ii(6, 4, 4);
  // i * j is linear along each axis, so the cubic reproduces it exactly: its x slope is y, its y
  // slope is x, and xy is the only second derivative that is not zero.
  fill(ij, [](size_t i, size_t j, size_t) { return double(i * j); });
  fill(ii, [](size_t i, size_t, size_t) { return double(i * i); });
  for (double x : sample_points(5))
    for (double y : sample_points(6))
      for (double z : {0.0, 1.5, 3.0}) {
        EXPECT_NEAR(ij.deriv2_xy(x, y, z), 1, 1e-12);
        EXPECT_NEAR(ij.deriv2_xz(x, y, z), 0, 1e-12);
        EXPECT_NEAR(ij.deriv2_yz(x, y, z), 0, 1e-12);
        EXPECT_NEAR(ij.deriv2_x2(x, y, z), 0, 1e-12);
        EXPECT_NEAR(ij.deriv2_y2(x, y, z), 0, 1e-12);
        EXPECT_NEAR(ij.deriv2_z2(x, y, z), 0, 1e-12);
        EXPECT_NEAR(ij.deriv_x(x, y, z), y, 1e-12);
        EXPECT_NEAR(ij.deriv_y(x, y, z), x, 1e-12);
      }
  // d2/dx2 of i^2: 0 at both ends, 2 on [1, n - 2], linear in between.
  const std::vector<std::pair<double, double>> profile = {
      {0, 0}, {0.25, 0.5}, {1, 2}, {2.5, 2}, {4, 2}, {4.5, 1}, {5, 0}};
  for (auto [x, d2] : profile) EXPECT_NEAR(ii.deriv2_x2(x, 1.5, 2), d2, 1e-12) << x;
  EXPECT_NEAR(ii.deriv_x(3, 1, 1), 6, 1e-12);
  // At the end node the slope is the one-sided difference of the last two nodes, 9, and not the 10
  // of the true parabola.
  EXPECT_NEAR(ii.deriv_x(5, 1, 1), 25 - 16, 1e-12);
}

TEST(CubicMesh, VectorComponentsMatchScalarMeshes)
{
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> r(-1, 1);
  TMesh3d_CINT<StaticVector<4>> v(4, 5, 6);
  std::vector<TMesh3d_CINT<double>> s(4, TMesh3d_CINT<double>(4, 5, 6));
  fill(v, [&](size_t i, size_t j, size_t k) {
    StaticVector<4> a(r(gen), r(gen), r(gen), r(gen));
    // The scalar meshes take their components from a instead of drawing again, so both sides hold
    // identical data whatever order the constructor's arguments were evaluated in.
    for (int c = 0; c < 4; ++c) s[c].elem(i, j, k) = a[c];
    return a;
  });
  using Op = StaticVector<4> (TMesh3d_CINT<StaticVector<4>>::*)(double, double, double) const;
  using ScalarOp = double (TMesh3d_CINT<double>::*)(double, double, double) const;
  const std::vector<std::pair<Op, ScalarOp>> ops = {
      {&TMesh3d_CINT<StaticVector<4>>::operator(), &TMesh3d_CINT<double>::operator()},
      {&TMesh3d_CINT<StaticVector<4>>::deriv_x, &TMesh3d_CINT<double>::deriv_x},
      {&TMesh3d_CINT<StaticVector<4>>::deriv_z, &TMesh3d_CINT<double>::deriv_z},
      {&TMesh3d_CINT<StaticVector<4>>::deriv2_y2, &TMesh3d_CINT<double>::deriv2_y2}};
  for (auto [op, scalar] : ops) {
    // The point lies in the last x cell, the first y cell and the last z cell, so the handling at
    // the ends of the axes is compared too.
    const StaticVector<4> a = (v.*op)(2.3, 0.4, 4.9);
    for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(a[c], (s[c].*scalar)(2.3, 0.4, 4.9));
  }
  TMesh2d_CINT<StaticVector<3, std::complex<double>>> cv(4, 4);
  TMesh2d_CINT<double> re(4, 4);
  fill(cv, [&](size_t i, size_t j) {
    re.elem(i, j) = r(gen);
    // A constant imaginary part must come back as 1 wherever the mesh is evaluated, while the real
    // part follows the scalar mesh.
    return StaticVector<3, std::complex<double>>(std::complex<double>(re.elem(i, j), 1), 0, 0);
  });
  EXPECT_NEAR(cv(1.7, 2.2)[0].real(), re(1.7, 2.2), 1e-15);
  EXPECT_NEAR(cv(1.7, 2.2)[0].imag(), 1, 1e-15);
}

TEST(Deposition, CloudInCellExamples)
{
  struct Case {
    double x, y, z, value;
    std::vector<std::pair<size_t, double>> nodes; // flat index, expected
  };
  // In a 2 x 2 x 2 mesh flat index 4 is node (1, 0, 0), so x = 0.25 splits a unit into 0.75 and
  // 0.25. At the cell centre 8 is shared as 1 per node, and at the far corner node 7 takes
  // everything. If any one coordinate is out of range, the whole deposit is dropped, not just a
  // part of it.
  const std::vector<Case> cases = {
      {0.25, 0, 0, 1, {{0, 0.75}, {4, 0.25}}},
      {0.5, 0.5, 0.5, 8, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}},
      {1, 1, 1, 5, {{7, 5}}},
      {1.0000001, 0, 0, 1, {}},
      {-0.1, 0.5, 0.5, 1, {}},
      {NaN, 0.5, 0.5, 1, {}},
      {0.5, 0.5, Inf, 1, {}},
  };
  for (const Case &c : cases) {
    TMesh3d<double> m(2, 2, 2);
    m.add_value(c.x, c.y, c.z, c.value);
    std::vector<double> expected(8, 0.0);
    for (auto [n, v] : c.nodes) expected[n] = v;
    for (size_t n = 0; n < 8; ++n) EXPECT_DOUBLE_EQ(m.data()[n], expected[n]) << c.x << " " << n;
    // No share, not even one of a deposit on the last node, may end up in the dummy, where the sum
    // over real nodes would miss it.
    EXPECT_EQ(m.elem(2, 2, 2), 0.0) << "dummy after " << c.x;
  }
}

TEST(Deposition, ConservesChargeInsideTheMesh)
{
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> ux(0, 4), uy(0, 1), uz(0, 6), q(0, 2);
  TMesh3d<double, fftwAllocator<double>> m(5, 2, 7);
  double total = 0;
  for (int p = 0; p < 2000; ++p) {
    const double v = q(gen);
    // Every tenth particle sits exactly on the last z layer, where there is no next node to take a
    // share and charge could get lost.
    m.add_value(ux(gen), uy(gen), p % 10 ? uz(gen) : 6.0, v);
    total += v;
  }
  double sum = 0;
  for (size_t n = 0; n < 5 * 2 * 7; ++n) sum += m.data()[n];
  EXPECT_NEAR(sum, total, 1e-10 * total);
}

TEST(Deposition, VectorsAndSingleNodeAxes)
{
  TMesh3d<StaticVector<3>> v(2, 1, 2);
  // The x weights 0.75 and 0.25 apply to each component; y has a single node, and z = 1 is the
  // last layer, so just two nodes receive anything.
  v.add_value(0.25, 0, 1, StaticVector<3>(4, 8, -4));
  EXPECT_EQ(v.elem(0, 0, 1), StaticVector<3>(3, 6, -3));
  EXPECT_EQ(v.elem(1, 0, 1), StaticVector<3>(1, 2, -1));
  v.add_value(0.5, 0.1, 0, StaticVector<3>(1, 1, 1)); // off the single y layer
  EXPECT_EQ(v.elem(0, 0, 0), StaticVector<3>());
}

TEST(Deposition, OneDimensionalLinearShares)
{
  Mesh1d m(4);
  m.add_value(3, 2.0);
  m.add_value(1.5, 4.0);
  m.add_value(0.25, 1.0);
  for (double bad : {-0.5, 3.5, NaN}) m.add_value(bad, 100.0);
  // Node 1 collects 2 from the deposit at 1.5 and 0.25 from the one at 0.25. Node 3 takes the
  // whole 2 placed on it, and the deposits of 100 leave no trace, even the one at 3.5, half a cell
  // past the end.
  const std::vector<double> expected = {0.75, 2.25, 2, 2};
  for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(m.elem(i), expected[i]) << i;
  EXPECT_EQ(m.elem(4), 0.0);
}
