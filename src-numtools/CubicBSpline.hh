#pragma once
// The uniform cubic B-spline along one mesh axis.  Node values are the control points;
// one ghost point beyond each end continues the data linearly (2 g(0) - g(1) and
// 2 g(n-1) - g(n-2)) and is folded into the first-cell and last-cell weights.  The curve
// passes through both end nodes, smooths the interior ones and reproduces data linear in
// the index exactly.  Weights are doubles applied alike to every component of a value.
#include "src-numtools/MeshAxis.hh"

#include <array>
#include <cstddef>

namespace cubic_bspline_detail {

// Weight polynomials of the value (Order 0), first (1) and second (2) derivative in a cell,
// before the factor 1/6, 1/2 or 1 of the order.
template <int Order>
inline std::array<double, 4> interior_weights(double t)
{
  const double s = 1.0 - t, t2 = t * t, t3 = t2 * t;
  if constexpr (Order == 0)
    return {s * s * s, 3 * t3 - 6 * t2 + 4, -3 * t3 + 3 * t2 + 3 * t + 1, t3};
  else if constexpr (Order == 1)
    return {-s * s, 3 * t2 - 4 * t, -3 * t2 + 2 * t + 1, t2};
  else
    return {s, 3 * t - 2, 1 - 3 * t, t};
}

template <int Order>
inline std::array<double, 3> left_weights(double t)
{
  const double t2 = t * t, t3 = t2 * t;
  if constexpr (Order == 0)
    return {t3 - 6 * t + 6, 6 * t - 2 * t3, t3};
  else if constexpr (Order == 1)
    return {t2 - 2, 2 - 2 * t2, t2};
  else
    return {t, -2 * t, t};
}

template <int Order>
inline std::array<double, 3> right_weights(double t)
{
  const double s = 1.0 - t, t2 = t * t, t3 = t2 * t;
  if constexpr (Order == 0)
    return {s * s * s, 2 * t3 - 6 * t2 + 4, -t3 + 3 * t2 + 3 * t + 1};
  else if constexpr (Order == 1)
    return {-s * s, 2 * t2 - 4 * t, -t2 + 2 * t + 1};
  else
    return {s, 2 * t - 2, s};
}

enum class Factor { One, Half, Sixth };

template <int Order>
constexpr Factor order_factor = Order == 0 ? Factor::Sixth : Order == 1 ? Factor::Half : Factor::One;

template <typename T>
inline T scaled(const T &sum, Factor f)
{
  if (f == Factor::Half)
    return sum * 0.5;
  if (f == Factor::Sixth) {
    // a value type with no division by a double is scaled by the reciprocal instead
    if constexpr (requires { sum / 6.0; })
      return sum / 6.0;
    else
      return sum * (1.0 / 6.0);
  }
  return sum;
}

template <typename T, size_t N>
inline T weighted_sum(const std::array<T, N> &g, const std::array<double, N> &w, Factor f)
{
  T sum = g[0] * w[0];
  for (size_t a = 1; a < N; ++a) sum = sum + g[a] * w[a];
  return scaled(sum, f);
}

} // namespace cubic_bspline_detail

// The nine kernels: the weighted sum of the node values of one cell at the offset t.
// Interior cell: g(i-1), g(i), g(i+1), g(i+2).  First cell: g(0), g(1), g(2), with the ghost
// point before g(0).  Last cell: g(n-3), g(n-2), g(n-1), with the ghost point after g(n-1).
template <typename T>
inline T cubic_bspline_interior(const T &g0, const T &g1, const T &g2, const T &g3, double t)
{
  using namespace cubic_bspline_detail;
  return weighted_sum<T, 4>({g0, g1, g2, g3}, interior_weights<0>(t), Factor::Sixth);
}
template <typename T>
inline T cubic_bspline_left(const T &g0, const T &g1, const T &g2, double t)
{
  using namespace cubic_bspline_detail;
  return weighted_sum<T, 3>({g0, g1, g2}, left_weights<0>(t), Factor::Sixth);
}
template <typename T>
inline T cubic_bspline_right(const T &g0, const T &g1, const T &g2, double t)
{
  using namespace cubic_bspline_detail;
  return weighted_sum<T, 3>({g0, g1, g2}, right_weights<0>(t), Factor::Sixth);
}
template <typename T>
inline T cubic_bspline_deriv_interior(const T &g0, const T &g1, const T &g2, const T &g3, double t)
{
  using namespace cubic_bspline_detail;
  return weighted_sum<T, 4>({g0, g1, g2, g3}, interior_weights<1>(t), Factor::Half);
}
template <typename T>
inline T cubic_bspline_deriv_left(const T &g0, const T &g1, const T &g2, double t)
{
  using namespace cubic_bspline_detail;
  return weighted_sum<T, 3>({g0, g1, g2}, left_weights<1>(t), Factor::Half);
}
template <typename T>
inline T cubic_bspline_deriv_right(const T &g0, const T &g1, const T &g2, double t)
{
  using namespace cubic_bspline_detail;
  return weighted_sum<T, 3>({g0, g1, g2}, right_weights<1>(t), Factor::Half);
}
template <typename T>
inline T cubic_bspline_deriv2_interior(const T &g0, const T &g1, const T &g2, const T &g3, double t)
{
  using namespace cubic_bspline_detail;
  return weighted_sum<T, 4>({g0, g1, g2, g3}, interior_weights<2>(t), Factor::One);
}
template <typename T>
inline T cubic_bspline_deriv2_left(const T &g0, const T &g1, const T &g2, double t)
{
  using namespace cubic_bspline_detail;
  return weighted_sum<T, 3>({g0, g1, g2}, left_weights<2>(t), Factor::One);
}
template <typename T>
inline T cubic_bspline_deriv2_right(const T &g0, const T &g1, const T &g2, double t)
{
  using namespace cubic_bspline_detail;
  return weighted_sum<T, 3>({g0, g1, g2}, right_weights<2>(t), Factor::One);
}

// The cell choice at one coordinate of an axis: which nodes the spline reads there, with
// their weights.  Made once per axis and applied to as many lines of nodes as needed, so
// a multi-dimensional evaluation forms each axis's weights once.
struct CubicBSplineStencil {
  size_t first = 0;   // first node read
  size_t count = 0;   // nodes read, from first on; 0: the zero value
  std::array<double, 4> w{};
  cubic_bspline_detail::Factor factor = cubic_bspline_detail::Factor::One;

  // g(k) gives the value attached to node k; each node of the stencil is asked for once.
  template <typename G>
  mesh_axis_value_t<G> apply(G &&g) const
  {
    using T = mesh_axis_value_t<G>;
    if (count == 4) // the interior cell, by far the most frequent: unrolled
      return cubic_bspline_detail::scaled(g(first) * w[0] + g(first + 1) * w[1] +
                                              g(first + 2) * w[2] + g(first + 3) * w[3],
                                          factor);
    if (count == 0)
      return T();
    T sum = g(first) * w[0];
    for (size_t a = 1; a < count; ++a) sum = sum + g(first + a) * w[a];
    return cubic_bspline_detail::scaled(sum, factor);
  }
};

// Value (Order 0), first (1) or second (2) derivative per index unit along an axis of n
// nodes at x in [0, n - 1].  The cells are tested in the order first cell, interior cell,
// last cell, last node.  An axis of 3 nodes takes the general rule (first cell, then last
// cell), so value and slope stay continuous.  Shorter axes, which the spline cannot span,
// fall back to the node itself (1 node) or the line between the two nodes (2 nodes); no
// node outside the axis is ever read.
template <int Order>
inline CubicBSplineStencil cubic_bspline_stencil(double x, size_t n)
{
  static_assert(Order >= 0 && Order <= 2, "value, first or second derivative");
  using namespace cubic_bspline_detail;
  const auto three = [](size_t first, const std::array<double, 3> &w) {
    return CubicBSplineStencil{first, 3, {w[0], w[1], w[2], 0.0}, order_factor<Order>};
  };
  if (n < 3) {
    if (n == 2 && Order == 0)
      return {0, 2, {1.0 - x, x, 0.0, 0.0}};
    if (n == 2 && Order == 1)
      return {0, 2, {-1.0, 1.0, 0.0, 0.0}};
    if (n == 1 && Order == 0)
      return {0, 1, {1.0, 0.0, 0.0, 0.0}};
    return {};
  }
  const size_t i = static_cast<size_t>(x);
  const double t = x - static_cast<double>(i);
  if (i == 0)
    return three(0, left_weights<Order>(t));
  if (i + 2 < n)
    return {i - 1, 4, interior_weights<Order>(t), order_factor<Order>};
  if (i + 1 < n)
    return three(n - 3, right_weights<Order>(t));
  if (Order == 0)
    return {n - 1, 1, {1.0, 0.0, 0.0, 0.0}};
  return three(n - 3, right_weights<Order>(1.0));
}

// The axis evaluation: g(k) gives the value attached to node k, which in a 2-D or 3-D
// mesh is itself an evaluation along the next axis.
template <int Order, typename G>
inline mesh_axis_value_t<G> cubic_bspline_eval(double x, size_t n, G &&g)
{
  return cubic_bspline_stencil<Order>(x, n).apply(g);
}
