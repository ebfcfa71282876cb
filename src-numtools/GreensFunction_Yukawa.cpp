// The screened kernel exp(-r/L)/(4 pi r), sampled at the nodes; the origin node, where it
// is singular, holds its mean over the origin cell: the free-space cell mean plus the mean
// of the smooth remainder (exp(-r/L) - 1)/(4 pi r), by Gauss-Legendre quadrature.
#include "src-numtools/GreensFunction.hh"

#include "core/StaticVector.hh"

#include <cmath>

namespace GreensFunction {

namespace {

double yukawa(double u, double v, double w, double L)
{
  const double r = hypot3(u, v, w);
  return std::exp(-r / L) / (four_pi * r);
}

// (exp(-r/L) - 1)/(4 pi r), tending to -1/(4 pi L) at r = 0.
double remainder(double r, double L)
{
  return r == 0.0 ? -1.0 / (four_pi * L) : std::expm1(-r / L) / (four_pi * r);
}

double origin_cell_mean(double hx, double hy, double hz, double L)
{
  // 8-point Gauss-Legendre on [-1/2, 1/2] per axis.
  static const double node[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363};
  static const double weight[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
  double mean = 0.0;
  for (int a = 0; a < 8; ++a)
    for (int b = 0; b < 8; ++b)
      for (int c = 0; c < 8; ++c) {
        const double xa = (a < 4 ? -1 : 1) * node[a % 4] * 0.5 * hx, yb = (b < 4 ? -1 : 1) * node[b % 4] * 0.5 * hy,
                     zc = (c < 4 ? -1 : 1) * node[c % 4] * 0.5 * hz;
        mean += weight[a % 4] * weight[b % 4] * weight[c % 4] / 8.0 * remainder(hypot3(xa, yb, zc), L);
      }
  return coulomb_cell_term(0.0, 0.0, 0.0, hx, hy, hz) + mean;
}

} // namespace

template <>
void compute_mesh(Yukawa kind, KernelMesh &mesh, double hx, double hy, double hz, double Lz, BlockRunner run)
{
  const double L = kind.screening_length;
  const double origin = L != 0.0 ? origin_cell_mean(hx, hy, hz, L) : 0.0;
  fill_mirrored(mesh, [&](size_t i, size_t j, size_t k) {
    if (L == 0.0)
      return 0.0;
    const double x = double(i) * hx, y = double(j) * hy, z = double(k) * hz;
    double value = (i == 0 && j == 0 && k == 0) ? origin : yukawa(x, y, z, L);
    if (Lz != 0.0)
      for (int n = 1; n <= 8; ++n)
        value += yukawa(x, y, n * Lz + z, L) + yukawa(x, y, n * Lz - z, L);
    return value;
  }, run);
}

} // namespace GreensFunction
