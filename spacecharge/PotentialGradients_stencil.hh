#pragma once
// The stencil sums of the potentials' gradients at one point, in the two lane layouts the
// vector units run best: two neighbouring nodes per eight-lane vector (AVX-512), or one
// node per four-lane vector (AVX2).  Both make the same operations in the same order, so
// the same numbers when built without contraction into fused multiply-adds (as the block
// kernels are).  Inline, for the kernel's clones and for benchmarks that build one layout
// for a chosen vector unit.
#include "spacecharge/PotentialGradients.hh"
#include "src-numtools/CubicBSpline.hh"

#include <algorithm>

namespace potential_stencil {

// Two neighbouring nodes along z (eight potentials, contiguous in the mesh) per vector,
// and the same read from the mesh, which aligns them to a double only.
typedef double lanes8 __attribute__((vector_size(64)));
typedef double mesh_lanes8 __attribute__((vector_size(64), aligned(8), may_alias));
typedef double lanes4 __attribute__((vector_size(32)));
typedef double mesh_lanes4 __attribute__((vector_size(32), aligned(8), may_alias));

// Helpers take their vectors by reference: a vector passed by value would change the
// calling convention between the clones.  The nodes are read as vectors: a copy through
// memory in smaller pieces (as memcpy made it for AVX2) stalls every later whole-vector
// read of it.
[[gnu::always_inline]] inline void load_pair(lanes8 &r, const StaticVector<4> *two_nodes)
{
  r = *reinterpret_cast<const mesh_lanes8 *>(two_nodes);
}
[[gnu::always_inline]] inline void load_node(lanes4 &r, const StaticVector<4> *node)
{
  r = *reinterpret_cast<const mesh_lanes4 *>(node);
}

// The value and slope weights of the cubic B-spline along one axis on a window of four
// nodes; nodes beyond the axis weigh 0 and are read at its last node, so that every
// evaluation runs the same fixed loops.
struct AxisWeights {
  size_t node[4];
  double v[4] = {}, d[4] = {};
};

inline double factor_value(cubic_bspline_detail::Factor f)
{
  using cubic_bspline_detail::Factor;
  return f == Factor::Half ? 0.5 : f == Factor::Sixth ? 1.0 / 6.0 : 1.0;
}

// The cells next to an axis end, where the ghost points fold into three weights.
inline AxisWeights end_cell_weights(double u, size_t n)
{
  const CubicBSplineStencil s0 = cubic_bspline_stencil<0>(u, n), s1 = cubic_bspline_stencil<1>(u, n);
  AxisWeights a;
  const size_t first = std::min(s0.first, s1.first);
  for (size_t c = 0; c < 4; ++c)
    a.node[c] = std::min(first + c, n - 1);
  const double f0 = factor_value(s0.factor), f1 = factor_value(s1.factor);
  for (size_t c = 0; c < s0.count; ++c)
    a.v[s0.first - first + c] = s0.w[c] * f0;
  for (size_t c = 0; c < s1.count; ++c)
    a.d[s1.first - first + c] = s1.w[c] * f1;
  return a;
}

[[gnu::always_inline]] inline AxisWeights axis_weights(double u, size_t n)
{
  const size_t i = static_cast<size_t>(u);
  if (!(i >= 1 && i + 2 < n))
    return end_cell_weights(u, n);
  const double t = u - static_cast<double>(i);
  const auto w0 = cubic_bspline_detail::interior_weights<0>(t), w1 = cubic_bspline_detail::interior_weights<1>(t);
  AxisWeights a;
  for (size_t c = 0; c < 4; ++c) {
    a.node[c] = i - 1 + c;
    a.v[c] = w0[c] * (1.0 / 6.0);
    a.d[c] = w1[c] * 0.5;
  }
  return a;
}

// Lines along z first (value and slope), then along y, then x.  Along z each line's sum
// runs over its two node pairs (nodes 0 and 2, nodes 1 and 3), which are added before the
// line enters the sums along y: from there on one node's four potentials are all there is
// to carry, and AVX2 carries them in one register.  With eight lanes the line's value and
// slope share a vector along y, and the sums along x of d/dx and d/dz another.
[[gnu::always_inline]] inline void gradient_at_pairs(const TMesh3d_CINT<StaticVector<4>> &phi, const StaticVector<3> &u,
                                               PotentialGradient &grad)
{
  const size_t ny = phi.size2(), nz = phi.size3();
  const AxisWeights X = axis_weights(u[0], phi.size1()), Y = axis_weights(u[1], ny), Z = axis_weights(u[2], nz);
  const StaticVector<4> *f = phi.data();
  const lanes8 zv01 = {Z.v[0], Z.v[0], Z.v[0], Z.v[0], Z.v[1], Z.v[1], Z.v[1], Z.v[1]};
  const lanes8 zv23 = {Z.v[2], Z.v[2], Z.v[2], Z.v[2], Z.v[3], Z.v[3], Z.v[3], Z.v[3]};
  const lanes8 zd01 = {Z.d[0], Z.d[0], Z.d[0], Z.d[0], Z.d[1], Z.d[1], Z.d[1], Z.d[1]};
  const lanes8 zd23 = {Z.d[2], Z.d[2], Z.d[2], Z.d[2], Z.d[3], Z.d[3], Z.d[3], Z.d[3]};
  lanes8 gxz = {};   // d/dx, then d/dz
  lanes4 gy = {};
  for (size_t a = 0; a < 4; ++a) {
    lanes8 value_yz = {};   // the value along y, then the slope along z's
    lanes4 slope_y = {};
    for (size_t b = 0; b < 4; ++b) {
      const StaticVector<4> *line = f + (X.node[a] * ny + Y.node[b]) * nz;
      lanes8 n01, n23;
      if (Z.node[3] == Z.node[0] + 3) {
        load_pair(n01, line + Z.node[0]);
        load_pair(n23, line + Z.node[2]);
      } else {   // the window reaches beyond the axis: its last nodes repeat (with weight 0)
        StaticVector<4> nodes[4];
        for (size_t c = 0; c < 4; ++c)
          nodes[c] = line[Z.node[c]];
        load_pair(n01, nodes);
        load_pair(n23, nodes + 2);
      }
      const lanes8 value = n01 * zv01 + n23 * zv23, slope = n01 * zd01 + n23 * zd23;
      // The pairs added: the line's value in the low half, its slope in the high one.
      const lanes8 line_sums = __builtin_shufflevector(value, slope, 0, 1, 2, 3, 8, 9, 10, 11) +
                               __builtin_shufflevector(value, slope, 4, 5, 6, 7, 12, 13, 14, 15);
      const lanes4 line_value = __builtin_shufflevector(line_sums, line_sums, 0, 1, 2, 3);
      value_yz += line_sums * Y.v[b];
      slope_y += line_value * Y.d[b];
    }
    const lanes8 x_weights = {X.d[a], X.d[a], X.d[a], X.d[a], X.v[a], X.v[a], X.v[a], X.v[a]};
    gxz += value_yz * x_weights;
    gy += slope_y * X.v[a];
  }
  for (int c = 0; c < 4; ++c) {
    grad.d[0][c] = gxz[c];
    grad.d[1][c] = gy[c];
    grad.d[2][c] = gxz[c + 4];
  }
}

// The same sums on four-lane vectors, one node each: the operations of the pairs' lanes,
// so the same numbers.  AVX2 runs these at full speed; eight-lane vectors it splits badly.
[[gnu::always_inline]] inline void gradient_at_halves(const TMesh3d_CINT<StaticVector<4>> &phi, const StaticVector<3> &u,
                                               PotentialGradient &grad)
{
  const size_t ny = phi.size2(), nz = phi.size3();
  const AxisWeights X = axis_weights(u[0], phi.size1()), Y = axis_weights(u[1], ny), Z = axis_weights(u[2], nz);
  const StaticVector<4> *f = phi.data();
  lanes4 gx = {}, gy = {}, gz = {};
  for (size_t a = 0; a < 4; ++a) {
    lanes4 value_y = {}, slope_y = {}, value_yz = {};
    for (size_t b = 0; b < 4; ++b) {
      const StaticVector<4> *line = f + (X.node[a] * ny + Y.node[b]) * nz;
      lanes4 n[4];
      for (size_t c = 0; c < 4; ++c)   // beyond the axis, its last node repeats (with weight 0)
        load_node(n[c], line + Z.node[c]);
      const lanes4 value = (n[0] * Z.v[0] + n[2] * Z.v[2]) + (n[1] * Z.v[1] + n[3] * Z.v[3]);
      const lanes4 slope = (n[0] * Z.d[0] + n[2] * Z.d[2]) + (n[1] * Z.d[1] + n[3] * Z.d[3]);
      value_y += value * Y.v[b];
      slope_y += value * Y.d[b];
      value_yz += slope * Y.v[b];
    }
    gx += value_y * X.d[a];
    gy += slope_y * X.v[a];
    gz += value_yz * X.v[a];
  }
  for (int c = 0; c < 4; ++c) {
    grad.d[0][c] = gx[c];
    grad.d[1][c] = gy[c];
    grad.d[2][c] = gz[c];
  }
}

} // namespace potential_stencil
