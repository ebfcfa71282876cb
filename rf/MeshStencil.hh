#pragma once
// The interpolation weights of a field map's meshes, formed once per axis and applied to
// every mesh read at the same point (the electric and the magnetic mesh share their
// grid): the cubic B-spline stencil of the cubic meshes, a two-node stencil for the
// linear ones.  Both read only nodes of the axis, for an index already tested to lie in
// [0, n - 1].
#include "src-numtools/CubicBSpline.hh"
#include "src-numtools/TMesh1d.hh"
#include "src-numtools/TMesh2d.hh"
#include "src-numtools/TMesh3d.hh"

#include <cstddef>
#include <type_traits>

template <typename Mesh>
struct mesh_is_cubic : std::false_type {};
template <typename T, typename A>
struct mesh_is_cubic<TMesh1d_CINT<T, A>> : std::true_type {};
template <typename T, typename A>
struct mesh_is_cubic<TMesh2d_CINT<T, A>> : std::true_type {};
template <typename T, typename A>
struct mesh_is_cubic<TMesh3d_CINT<T, A>> : std::true_type {};

// The linear blend of the nodes i and i + 1 (the last node alone at x = n - 1).
inline CubicBSplineStencil linear_stencil(double x, size_t n)
{
  const size_t i = static_cast<size_t>(x);
  const double t = x - static_cast<double>(i);
  if (i + 1 < n)
    return {i, 2, {1.0 - t, t, 0.0, 0.0}};
  return {i, 1, {1.0, 0.0, 0.0, 0.0}};
}

template <typename Mesh>
inline CubicBSplineStencil axis_stencil(double x, size_t n)
{
  if constexpr (mesh_is_cubic<Mesh>::value)
    return cubic_bspline_stencil<0>(x, n);
  else
    return linear_stencil(x, n);
}

// The stencil along an axis that closes on itself after `period` nodes (node `period` is
// node 0 again), at x in [0, period): the interior rule everywhere, the seam included.
// Its node indices run past the axis and are read modulo `period` (apply_stencils with a
// wrap of the second axis); they start at period - 1 or later, so none is negative.
template <typename Mesh>
inline CubicBSplineStencil periodic_axis_stencil(double x, size_t period)
{
  const size_t i = static_cast<size_t>(x);
  const double t = x - static_cast<double>(i);
  if constexpr (mesh_is_cubic<Mesh>::value)
    return {i + period - 1, 4, cubic_bspline_detail::interior_weights<0>(t), cubic_bspline_detail::Factor::Sixth};
  else
    return {i + period, 2, {1.0 - t, t, 0.0, 0.0}};
}

// The fewest nodes per axis that a mesh kind interpolates as it is meant to.
template <typename Mesh>
constexpr size_t min_nodes_per_axis = mesh_is_cubic<Mesh>::value ? 4 : 1;

// Node values of a 2-D mesh (n2 nodes along the second axis) at the stencils' point.
template <typename T>
inline T apply_stencils(const T *f, size_t n2, const CubicBSplineStencil &s1, const CubicBSplineStencil &s2)
{
  return s1.apply([&](size_t i) {
    const T *row = f + i * n2;
    return s2.apply([row](size_t j) { return row[j]; });
  });
}

// Node values of a 3-D mesh (n2 x n3 nodes across the first axis) at the stencils' point;
// wrap2 turns a node index of the second stencil into a node of the mesh.
template <typename T, typename Wrap2>
inline T apply_stencils(const T *f, size_t n2, size_t n3, const CubicBSplineStencil &s1,
                        const CubicBSplineStencil &s2, const CubicBSplineStencil &s3, Wrap2 wrap2)
{
  return s1.apply([&](size_t i) {
    return s2.apply([&](size_t j) {
      const T *line = f + (i * n2 + wrap2(j)) * n3;
      return s3.apply([line](size_t k) { return line[k]; });
    });
  });
}

template <typename T>
inline T apply_stencils(const T *f, size_t n2, size_t n3, const CubicBSplineStencil &s1,
                        const CubicBSplineStencil &s2, const CubicBSplineStencil &s3)
{
  return apply_stencils(f, n2, n3, s1, s2, s3, [](size_t j) { return j; });
}
