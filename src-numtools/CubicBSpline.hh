#pragma once
// The uniform cubic B-spline along one mesh axis.  Node values are the control points;
// one ghost point beyond each end continues the data linearly (2 g(0) - g(1) and
// 2 g(n-1) - g(n-2)) and is folded into the first-cell and last-cell kernels.  The curve
// passes through both end nodes, smooths the interior ones and reproduces data linear in
// the index exactly.  Weights are doubles applied alike to every component of a value.
#include "src-numtools/MeshAxis.hh"

#include <cstddef>

namespace cubic_bspline_detail {

// The value kernels divide their weighted sum by 6; a value type with no division by a
// double is scaled by the reciprocal instead.
template <typename T>
inline T sixth(const T &sum)
{
  if constexpr (requires { sum / 6.0; })
    return sum / 6.0;
  else
    return sum * (1.0 / 6.0);
}

} // namespace cubic_bspline_detail

// Interior cell: control points g(i-1), g(i), g(i+1), g(i+2), offset t in the cell.
template <typename T>
inline T cubic_bspline_interior(const T &g0, const T &g1, const T &g2, const T &g3, double t)
{
  const double s = 1.0 - t, t2 = t * t, t3 = t2 * t;
  return cubic_bspline_detail::sixth(g0 * (s * s * s) + g1 * (3 * t3 - 6 * t2 + 4) +
                                     g2 * (-3 * t3 + 3 * t2 + 3 * t + 1) + g3 * t3);
}

// First cell: g(0), g(1), g(2), with the ghost point before g(0).
template <typename T>
inline T cubic_bspline_left(const T &g0, const T &g1, const T &g2, double t)
{
  const double t3 = t * t * t;
  return cubic_bspline_detail::sixth(g0 * (t3 - 6 * t + 6) + g1 * (6 * t - 2 * t3) + g2 * t3);
}

// Last cell: g(n-3), g(n-2), g(n-1), with the ghost point after g(n-1).
template <typename T>
inline T cubic_bspline_right(const T &g0, const T &g1, const T &g2, double t)
{
  const double s = 1.0 - t, t2 = t * t, t3 = t2 * t;
  return cubic_bspline_detail::sixth(g0 * (s * s * s) + g1 * (2 * t3 - 6 * t2 + 4) +
                                     g2 * (-t3 + 3 * t2 + 3 * t + 1));
}

template <typename T>
inline T cubic_bspline_deriv_interior(const T &g0, const T &g1, const T &g2, const T &g3, double t)
{
  const double s = 1.0 - t, t2 = t * t;
  return (g0 * (-s * s) + g1 * (3 * t2 - 4 * t) + g2 * (-3 * t2 + 2 * t + 1) + g3 * t2) * 0.5;
}

template <typename T>
inline T cubic_bspline_deriv_left(const T &g0, const T &g1, const T &g2, double t)
{
  const double t2 = t * t;
  return (g0 * (t2 - 2) + g1 * (2 - 2 * t2) + g2 * t2) * 0.5;
}

template <typename T>
inline T cubic_bspline_deriv_right(const T &g0, const T &g1, const T &g2, double t)
{
  const double s = 1.0 - t, t2 = t * t;
  return (g0 * (-s * s) + g1 * (2 * t2 - 4 * t) + g2 * (-t2 + 2 * t + 1)) * 0.5;
}

template <typename T>
inline T cubic_bspline_deriv2_interior(const T &g0, const T &g1, const T &g2, const T &g3, double t)
{
  return g0 * (1 - t) + g1 * (3 * t - 2) + g2 * (1 - 3 * t) + g3 * t;
}

template <typename T>
inline T cubic_bspline_deriv2_left(const T &g0, const T &g1, const T &g2, double t)
{
  return g0 * t + g1 * (-2 * t) + g2 * t;
}

template <typename T>
inline T cubic_bspline_deriv2_right(const T &g0, const T &g1, const T &g2, double t)
{
  return g0 * (1 - t) + g1 * (2 * t - 2) + g2 * (1 - t);
}

namespace cubic_bspline_detail {

template <int Order, typename T>
inline T left(const T &g0, const T &g1, const T &g2, double t)
{
  if constexpr (Order == 0)
    return cubic_bspline_left(g0, g1, g2, t);
  else if constexpr (Order == 1)
    return cubic_bspline_deriv_left(g0, g1, g2, t);
  else
    return cubic_bspline_deriv2_left(g0, g1, g2, t);
}

template <int Order, typename T>
inline T interior(const T &g0, const T &g1, const T &g2, const T &g3, double t)
{
  if constexpr (Order == 0)
    return cubic_bspline_interior(g0, g1, g2, g3, t);
  else if constexpr (Order == 1)
    return cubic_bspline_deriv_interior(g0, g1, g2, g3, t);
  else
    return cubic_bspline_deriv2_interior(g0, g1, g2, g3, t);
}

template <int Order, typename T>
inline T right(const T &g0, const T &g1, const T &g2, double t)
{
  if constexpr (Order == 0)
    return cubic_bspline_right(g0, g1, g2, t);
  else if constexpr (Order == 1)
    return cubic_bspline_deriv_right(g0, g1, g2, t);
  else
    return cubic_bspline_deriv2_right(g0, g1, g2, t);
}

} // namespace cubic_bspline_detail

// Value (Order 0), first (1) or second (2) derivative per index unit of the spline along
// an axis of n nodes at x in [0, n - 1]; g(k) gives the value attached to node k and is
// asked only for the nodes of the cell, each once.  An axis of 3 nodes takes the general
// cell rule (first cell, then last cell), so value and slope stay continuous.  Shorter
// axes, which the spline cannot span, fall back to the node itself (1 node) or the
// straight line between the two nodes (2 nodes); no node outside the axis is asked for.
template <int Order, typename G>
inline mesh_axis_value_t<G> cubic_bspline_eval(double x, size_t n, G &&g)
{
  using T = mesh_axis_value_t<G>;
  static_assert(Order >= 0 && Order <= 2, "value, first or second derivative");
  if (n < 3) {
    if (n == 2) {
      if constexpr (Order == 0)
        return g(0) * (1.0 - x) + g(1) * x;
      else if constexpr (Order == 1)
        return g(1) + g(0) * -1.0;
    } else if constexpr (Order == 0) {
      return g(0);
    }
    return T();
  }
  const size_t i = static_cast<size_t>(x);
  const double t = x - static_cast<double>(i);
  using namespace cubic_bspline_detail;
  if (i == 0)
    return left<Order>(g(0), g(1), g(2), t);
  if (i + 2 < n)
    return interior<Order>(g(i - 1), g(i), g(i + 1), g(i + 2), t);
  if (i + 1 < n)
    return right<Order>(g(n - 3), g(n - 2), g(n - 1), t);
  if constexpr (Order == 0)
    return g(n - 1);
  else
    return right<Order>(g(n - 3), g(n - 2), g(n - 1), 1.0);
}
