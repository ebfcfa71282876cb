#pragma once
// The three first derivatives, per index unit, of a mesh's tricubic B-spline at (X, Y, Z)
// inside the mesh, from one pass over the nodes around the point: each axis forms its
// value and slope weights once, and each node line along z is read once for its value
// and its slope.  The same arithmetic as TMesh3d_CINT's deriv_x, deriv_y and deriv_z,
// for about half their cost together.
#include "src-numtools/CubicBSpline.hh"
#include "src-numtools/TMesh3d.hh"

#include <algorithm>
#include <array>
#include <cstddef>

#ifndef SWIG
namespace spline_gradient_detail {

// The nodes that either stencil reads: [first, first + count), at most 4.
struct Span {
  size_t first = 0, count = 0;
};
inline Span span_of(const CubicBSplineStencil &a, const CubicBSplineStencil &b)
{
  if (a.count == 0 && b.count == 0)
    return {};
  if (a.count == 0)
    return {b.first, b.count};
  if (b.count == 0)
    return {a.first, a.count};
  const size_t lo = std::min(a.first, b.first), hi = std::max(a.first + a.count, b.first + b.count);
  return {lo, hi - lo};
}

} // namespace spline_gradient_detail

template <typename T, typename Alloc>
std::array<T, 3> spline_gradient(const TMesh3d<T, Alloc> &m, double X, double Y, double Z)
{
  using namespace spline_gradient_detail;
  const size_t nx = m.size1(), ny = m.size2(), nz = m.size3();
  const CubicBSplineStencil x0 = cubic_bspline_stencil<0>(X, nx), x1 = cubic_bspline_stencil<1>(X, nx),
                            y0 = cubic_bspline_stencil<0>(Y, ny), y1 = cubic_bspline_stencil<1>(Y, ny),
                            z0 = cubic_bspline_stencil<0>(Z, nz), z1 = cubic_bspline_stencil<1>(Z, nz);
  const Span si = span_of(x0, x1), sj = span_of(y0, y1);
  T value[4][4], slope[4][4];
  const T *f = m.data();
  for (size_t a = 0; a < si.count; ++a)
    for (size_t b = 0; b < sj.count; ++b) {
      const T *line = f + ((si.first + a) * ny + sj.first + b) * nz;
      const auto node = [line](size_t k) { return line[k]; };
      value[a][b] = z0.apply(node);
      slope[a][b] = z1.apply(node);
    }
  const auto plane = [&](const CubicBSplineStencil &sy, const T (&lines)[4][4]) {
    return [&, sy](size_t i) { return sy.apply([&, i](size_t j) { return lines[i - si.first][j - sj.first]; }); };
  };
  return {x1.apply(plane(y0, value)), x0.apply(plane(y1, value)), x0.apply(plane(y0, slope))};
}
#endif
