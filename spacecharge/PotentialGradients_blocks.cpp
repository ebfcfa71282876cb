// Built as a block kernel (see CMakeLists.txt): no contraction into fused multiply-adds,
// so that every vector-unit clone gives the same numbers.  A node's four potentials are
// contiguous: one four-lane vector (one AVX2 register), so the sixty-four nodes of a
// point's stencil take sixty-four loads and lane-wise multiply-adds.  The sums over the
// nodes along z are kept in two halves, the even and the odd nodes of the window, added
// at the end.
#include "spacecharge/PotentialGradients.hh"

#include "beam/ParticleBlock.hh"

#include <algorithm>

namespace {

// One node's four potentials, and the same read from the mesh, which aligns them to a
// double only.
typedef double lanes4 __attribute__((vector_size(32)));
typedef double mesh_lanes4 __attribute__((vector_size(32), aligned(8), may_alias));

// Helpers take their vectors by reference: a vector passed by value would change the
// calling convention between the clones.  The node is read as one vector: a copy through
// memory in halves (as memcpy made it) stalls every later whole-vector read of it.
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

double factor_value(cubic_bspline_detail::Factor f)
{
  using cubic_bspline_detail::Factor;
  return f == Factor::Half ? 0.5 : f == Factor::Sixth ? 1.0 / 6.0 : 1.0;
}

// The cells next to an axis end, where the ghost points fold into three weights.
AxisWeights end_cell_weights(double u, size_t n)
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

// Lines along z first (value and slope), then along y, then x: each sum in two halves,
// over the window's even and odd nodes along z.
[[gnu::always_inline]] inline void gradient_at(const TMesh3d_CINT<StaticVector<4>> &phi, const StaticVector<3> &u,
                                               PotentialGradient &grad)
{
  const size_t ny = phi.size2(), nz = phi.size3();
  const AxisWeights X = axis_weights(u[0], phi.size1()), Y = axis_weights(u[1], ny), Z = axis_weights(u[2], nz);
  const StaticVector<4> *f = phi.data();
  lanes4 gx[2] = {}, gy[2] = {}, gz[2] = {};
  for (size_t a = 0; a < 4; ++a) {
    lanes4 value_y[2] = {}, slope_y[2] = {}, value_yz[2] = {};
    for (size_t b = 0; b < 4; ++b) {
      const StaticVector<4> *line = f + (X.node[a] * ny + Y.node[b]) * nz;
      lanes4 n[4];
      for (size_t c = 0; c < 4; ++c)   // beyond the axis, its last node repeats (with weight 0)
        load_node(n[c], line + Z.node[c]);
      for (size_t h = 0; h < 2; ++h) {
        const lanes4 value = n[h] * Z.v[h] + n[h + 2] * Z.v[h + 2], slope = n[h] * Z.d[h] + n[h + 2] * Z.d[h + 2];
        value_y[h] += value * Y.v[b];
        slope_y[h] += value * Y.d[b];
        value_yz[h] += slope * Y.v[b];
      }
    }
    for (size_t h = 0; h < 2; ++h) {
      gx[h] += value_y[h] * X.d[a];
      gy[h] += slope_y[h] * X.v[a];
      gz[h] += value_yz[h] * X.v[a];
    }
  }
  for (int c = 0; c < 4; ++c) {
    grad.d[0][c] = gx[0][c] + gx[1][c];
    grad.d[1][c] = gy[0][c] + gy[1][c];
    grad.d[2][c] = gz[0][c] + gz[1][c];
  }
}

} // namespace

HLV_BLOCK_KERNEL void potential_gradients(const TMesh3d_CINT<StaticVector<4>> &phi, const StaticVector<3> *u,
                                          size_t n, PotentialGradient *grad)
{
  for (size_t p = 0; p < n; ++p)
    gradient_at(phi, u[p], grad[p]);
}

// Lane-wise over the particles: the nine gradient components the fields use, scaled, in
// arrays of their own, then each field component as one vector expression (the operations
// and their order those of the StaticVector forms, so the same numbers).
HLV_BLOCK_KERNEL void lorentz_terms(const PotentialGradient *grad, const StaticVector<3> *v, size_t n,
                                    const SliceFrame &frame, StaticVector<3> *f)
{
  constexpr size_t lanes = 64;
  const double b0 = frame.beta[0], b1 = frame.beta[1], b2 = frame.beta[2];
  const double gamma = frame.gamma, g2 = frame.g2, sx = frame.s[0], sy = frame.s[1], sz = frame.s[2];
  for (size_t first = 0; first < n; first += lanes) {
    const size_t m = std::min(lanes, n - first);
    // phi and A by x, y and z: E1 = -grad phi, B1 = curl A.
    double px[lanes], py[lanes], pz[lanes], ayx[lanes], azx[lanes], axy[lanes], azy[lanes], axz[lanes],
      ayz[lanes], vx[lanes], vy[lanes], vz[lanes];
    for (size_t p = 0; p < m; ++p) {
      const PotentialGradient &g = grad[first + p];
      px[p] = g.d[0][0] * sx, ayx[p] = g.d[0][2] * sx, azx[p] = g.d[0][3] * sx;
      py[p] = g.d[1][0] * sy, axy[p] = g.d[1][1] * sy, azy[p] = g.d[1][3] * sy;
      pz[p] = g.d[2][0] * sz, axz[p] = g.d[2][1] * sz, ayz[p] = g.d[2][2] * sz;
      vx[p] = v[first + p][0], vy[p] = v[first + p][1], vz[p] = v[first + p][2];
    }
    double fx[lanes], fy[lanes], fz[lanes];
    for (size_t p = 0; p < m; ++p) {
      const double E1x = -px[p], E1y = -py[p], E1z = -pz[p];
      const double B1x = azy[p] - ayz[p], B1y = axz[p] - azx[p], B1z = ayx[p] - axy[p];
      const double dE = ((0.0 + b0 * E1x) + b1 * E1y) + b2 * E1z, dB = ((0.0 + b0 * B1x) + b1 * B1y) + b2 * B1z;
      const double kE = g2 * dE, kB = g2 * dB;
      const double Ex = gamma * (E1x - (b1 * B1z - b2 * B1y)) - kE * b0;
      const double Ey = gamma * (E1y - (b2 * B1x - b0 * B1z)) - kE * b1;
      const double Ez = gamma * (E1z - (b0 * B1y - b1 * B1x)) - kE * b2;
      const double Bx = gamma * (B1x + (b1 * E1z - b2 * E1y)) - kB * b0;
      const double By = gamma * (B1y + (b2 * E1x - b0 * E1z)) - kB * b1;
      const double Bz = gamma * (B1z + (b0 * E1y - b1 * E1x)) - kB * b2;
      fx[p] = Ex + (vy[p] * Bz - vz[p] * By);
      fy[p] = Ey + (vz[p] * Bx - vx[p] * Bz);
      fz[p] = Ez + (vx[p] * By - vy[p] * Bx);
    }
    for (size_t p = 0; p < m; ++p)
      f[first + p] = StaticVector<3>(fx[p], fy[p], fz[p]);
  }
}
