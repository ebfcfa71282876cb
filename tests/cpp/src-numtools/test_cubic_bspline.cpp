#include "src-numtools/CubicBSpline.hh"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

namespace {

// Node values of an axis of six nodes, neither linear nor symmetric, so that every weight
// shows.
const std::array<double, 6> g = {0.3, -1.7, 2.25, 4.0, -0.5, 1.125};
const size_t n = g.size();

using Kernel4 = std::function<double(double, double, double, double, double)>;
using Kernel3 = std::function<double(double, double, double, double)>;

// The axis evaluation of the meshes at x, for the value, slope or curvature.
double stencil(int order, double x)
{
  auto node = [](size_t k) { return g[k]; };
  if (order == 0)
    return cubic_bspline_eval<0>(x, n, node);
  if (order == 1)
    return cubic_bspline_eval<1>(x, n, node);
  return cubic_bspline_eval<2>(x, n, node);
}

} // namespace

// The nine kernels are the cells' formulas written out: each gives, bit for bit, what the
// meshes' stencil gives in its cell (first cell from nodes 0-2, interior cell i from nodes
// i-1 .. i+2, last cell from nodes n-3 .. n-1).
TEST(CubicBSpline, TheNineKernelsAreTheMeshStencilInTheirCells)
{
  const struct {
    int order;
    Kernel3 left, right;
    Kernel4 interior;
  } kinds[] = {
      {0, cubic_bspline_left<double>, cubic_bspline_right<double>, cubic_bspline_interior<double>},
      {1, cubic_bspline_deriv_left<double>, cubic_bspline_deriv_right<double>,
       cubic_bspline_deriv_interior<double>},
      {2, cubic_bspline_deriv2_left<double>, cubic_bspline_deriv2_right<double>,
       cubic_bspline_deriv2_interior<double>},
  };
  for (const auto &k : kinds)
    for (double t : {0.0, 0.125, 0.5, 0.8125, 0.9375}) {  // exact: (i + t) - i is t
      const std::string at = "order " + std::to_string(k.order) + ", t " + std::to_string(t);
      EXPECT_EQ(k.left(g[0], g[1], g[2], t), stencil(k.order, t)) << at;
      for (size_t i = 1; i + 2 < n; ++i)
        EXPECT_EQ(k.interior(g[i - 1], g[i], g[i + 1], g[i + 2], t), stencil(k.order, double(i) + t))
            << at << ", cell " << i;
      EXPECT_EQ(k.right(g[n - 3], g[n - 2], g[n - 1], t), stencil(k.order, double(n - 2) + t)) << at;
    }
}

// Worked values: in an interior cell at t = 0 the value is (g0 + 4 g1 + g2) / 6 and the
// slope (g2 - g0) / 2; the first cell passes through g(0) with the slope g(1) - g(0) of
// the linear ghost point.
TEST(CubicBSpline, KernelsAtTheCellStart)
{
  EXPECT_DOUBLE_EQ(cubic_bspline_interior(1.0, 2.0, 4.0, 8.0, 0.0), (1.0 + 8.0 + 4.0) / 6.0);
  EXPECT_DOUBLE_EQ(cubic_bspline_deriv_interior(1.0, 2.0, 4.0, 8.0, 0.0), (4.0 - 1.0) / 2.0);
  EXPECT_DOUBLE_EQ(cubic_bspline_deriv2_interior(1.0, 2.0, 4.0, 8.0, 0.0), 1.0 - 4.0 + 4.0);
  EXPECT_DOUBLE_EQ(cubic_bspline_left(3.0, 5.0, 4.0, 0.0), 3.0);
  EXPECT_DOUBLE_EQ(cubic_bspline_deriv_left(3.0, 5.0, 4.0, 0.0), 5.0 - 3.0);
}
