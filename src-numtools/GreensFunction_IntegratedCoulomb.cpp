// The free-space kernel: the cell mean of 1/(4 pi r), from the antiderivative of 1/r at
// the cell corners; the periodic sum of a coasting beam; the kernel of the images behind a
// plane.
#include "src-numtools/GreensFunction.hh"

#include "core/StaticVector.hh"

#include <algorithm>
#include <cmath>

namespace GreensFunction {

namespace {

// ln(a + r) for r = hypot(a, b, c), b^2 + c^2 = rest: for a < 0 through (a + r)(r - a) =
// rest, since a + r would lose every digit once |a| is far larger than b and c.
double log_a_plus_r(double a, double r, double rest)
{
  return a >= 0.0 ? std::log(a + r) : std::log(rest) - std::log(r - a);
}

} // namespace

double coulomb_antiderivative(double x, double y, double z)
{
  if (x == 0.0)
    return (y != 0.0 && z != 0.0) ? 0.5 * y * z * std::log(y * y + z * z) : 0.0;
  if (y == 0.0 && z == 0.0)
    return 0.0;
  if (y == 0.0)
    return 0.5 * x * z * std::log(x * x + z * z);
  if (z == 0.0)
    return 0.5 * x * y * std::log(x * x + y * y);
  const double r = hypot3(x, y, z), x2 = x * x, y2 = y * y, z2 = z * z;
  return y * z * log_a_plus_r(x, r, y2 + z2) + x * z * log_a_plus_r(y, r, x2 + z2) +
         x * y * log_a_plus_r(z, r, x2 + y2) -
         0.5 * (x2 * std::atan(y * z / (x * r)) + y2 * std::atan(x * z / (y * r)) + z2 * std::atan(x * y / (z * r)));
}

double coulomb_cell_term(double x, double y, double z, double hx, double hy, double hz)
{
  double sum = 0.0;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 2; ++c) {
        const double F = coulomb_antiderivative(x + (a ? 0.5 : -0.5) * hx, y + (b ? 0.5 : -0.5) * hy,
                                                z + (c ? 0.5 : -0.5) * hz);
        // + for an even number of lower limits (3 - a - b - c), - for an odd one.
        sum += ((a + b + c) % 2 == 1) ? F : -F;
      }
  return sum / (four_pi * hx * hy * hz);
}

namespace {

// Beyond this many of its largest sides from a cell, its mean of 1/(4 pi r) is taken from
// the expansion below (whose next terms are below 1e-9 of it there) instead of the corner
// values, whose differences would keep fewer digits further out.
constexpr double far_cells = 16.0;

// The mean of 1/(4 pi r) over the cell: 1/r and its second and fourth derivatives,
// weighted by the cell's moments (h^2/12 and h^4/80 per axis).
double cell_mean_expansion(double x, double y, double z, double hx, double hy, double hz)
{
  const double a[3] = {x, y, z}, h2[3] = {hx * hx, hy * hy, hz * hz};
  const double r2 = x * x + y * y + z * z, r = std::sqrt(r2), r5 = r2 * r2 * r, r9 = r5 * r2 * r2;
  double second = 0.0, fourth = 0.0;
  for (int p = 0; p < 3; ++p) {
    const double a2 = a[p] * a[p];
    second += h2[p] / 24.0 * (3.0 * a2 - r2) / r5;
    fourth += h2[p] * h2[p] / 1920.0 * 3.0 * (35.0 * a2 * a2 - 30.0 * a2 * r2 + 3.0 * r2 * r2) / r9;
    for (int q = p + 1; q < 3; ++q) {
      const double b2 = a[q] * a[q];
      fourth += h2[p] * h2[q] / 576.0 * 3.0 * (35.0 * a2 * b2 - 5.0 * r2 * (a2 + b2) + r2 * r2) / r9;
    }
  }
  return (1.0 / r + second + fourth) / four_pi;
}

double cell_mean(double x, double y, double z, double hx, double hy, double hz)
{
  const double far = far_cells * std::max({std::fabs(hx), std::fabs(hy), std::fabs(hz)});
  return hypot3(x, y, z) >= far ? cell_mean_expansion(x, y, z, hx, hy, hz) : coulomb_cell_term(x, y, z, hx, hy, hz);
}

constexpr int n_periods = 8;

} // namespace

double principal_displacement(double z, double Lz)
{
  const double L = std::fabs(Lz);
  return z - L * std::round(z / L);
}

double coulomb_periodic_cells(double x, double y, double z, double hx, double hy, double hz, double Lz)
{
  const double L = std::fabs(Lz), d = principal_displacement(z, L);
  double sum = 0.0;
  for (int n = -n_periods; n <= n_periods; ++n)
    sum += cell_mean(x, y, d + n * L, hx, hy, hz);
  // The copies beyond, a line charge 1/L from (n_periods + 1/2) L on: the midpoint rule's
  // integral, less its value on the axis at d = 0 (the divergent constant).
  const double A = (n_periods + 0.5) * L, rho2 = x * x + y * y;
  auto log_end = [&](double a) { return std::log(a + std::sqrt(a * a + rho2)); };
  return sum - (log_end(A - d) + log_end(A + d) - 2.0 * std::log(2.0 * A)) / (four_pi * L);
}

FreeSpaceCells::FreeSpaceCells(size_t mx_, size_t my_, size_t mz_, double hx_, double hy_, double hz_, double z0_,
                               double Lz_, BlockRunner run)
  : mx(mx_), my(my_), mz(mz_), hx(hx_), hy(hy_), hz(hz_), z0(z0_), Lz(Lz_)
{
  if (Lz != 0.0)
    return;
  // The nearest node to the source cell decides whether any needs the corner values; the
  // others, at most a mesh's length further, keep enough of their digits.
  const double far = far_cells * std::max({std::fabs(hx), std::fabs(hy), std::fabs(hz)});
  double nearest = std::fabs(z0);
  for (size_t k = 0; k < mz; ++k)
    nearest = std::min(nearest, std::fabs(z0 + double(k) * hz));
  if (!(nearest < far))
    return;
  // Each corner value is shared by the eight cells that meet there.  The table is left
  // uninitialised by its allocation's first touch: the parallel fill writes every entry.
  table.resize((mx + 1) * (my + 1) * (mz + 1));
  const double scale = 1.0 / (four_pi * hx * hy * hz);
  parallel_line_blocks((mx + 1) * (my + 1), run, [&](size_t n0, size_t n1) {
    for (size_t n = n0; n < n1; ++n) {
      const size_t i = n / (my + 1), j = n % (my + 1);
      for (size_t k = 0; k <= mz; ++k)
        table[n * (mz + 1) + k] =
          coulomb_antiderivative(double(i) * hx - hx / 2, double(j) * hy - hy / 2, z0 + double(k) * hz - hz / 2) *
          scale;
    }
  });
}

double FreeSpaceCells::operator()(size_t i, size_t j, size_t k) const
{
  const double x = double(i) * hx, y = double(j) * hy, z = z0 + double(k) * hz;
  if (Lz != 0.0)
    return coulomb_periodic_cells(x, y, z, hx, hy, hz, Lz);
  if (table.empty())
    return cell_mean_expansion(x, y, z, hx, hy, hz);
  return corner(i + 1, j + 1, k + 1) - corner(i, j + 1, k + 1) - corner(i + 1, j, k + 1) - corner(i + 1, j + 1, k) +
         corner(i, j, k + 1) + corner(i, j + 1, k) + corner(i + 1, j, k) - corner(i, j, k);
}

namespace {

// F2 of the long-cell form: an antiderivative of -ln(a^2 + b^2).
double line_antiderivative(double a, double b)
{
  if (a == 0.0 || b == 0.0)
    return 0.0;
  return a * b * (3.0 - std::log(a * a + b * b)) - a * a * std::atan(b / a) - b * b * std::atan(a / b);
}

} // namespace

template <>
void compute_mesh(IntegratedCoulomb, KernelMesh &mesh, double hx, double hy, double hz, double Lz, BlockRunner run)
{
  if (Lz == 0.0 && std::fabs(hz) >= 1000.0 * hypot2(hx, hy)) {
    // Cells much longer than wide: each acts as a line charge of density 1/hz, and only
    // the charge of the same z plane contributes.
    const double scale = 1.0 / (four_pi * hx * hy * hz);
    fill_mirrored(mesh, [&](size_t i, size_t j, size_t k) {
      if (double(k) * hz != 0.0)
        return 0.0;
      const double xp = double(i) * hx + hx / 2, xm = double(i) * hx - hx / 2;
      const double yp = double(j) * hy + hy / 2, ym = double(j) * hy - hy / 2;
      return (line_antiderivative(xp, yp) + line_antiderivative(xm, ym) - line_antiderivative(xp, ym) -
              line_antiderivative(xm, yp)) *
             scale;
    }, run);
    return;
  }
  const FreeSpaceCells cells(mesh.size1() / 2 + 1, mesh.size2() / 2 + 1, mesh.size3() / 2 + 1, hx, hy, hz, 0.0, Lz,
                             run);
  fill_mirrored(mesh, [&](size_t i, size_t j, size_t k) { return cells(i, j, k); }, run);
}

template <>
void compute_shifted_mesh(IntegratedCoulomb, KernelMesh &mesh, double hx, double hy, double hz, double z0, double Lz,
                          BlockRunner run)
{
  const FreeSpaceCells cells(mesh.size1() / 2 + 1, mesh.size2() / 2 + 1, mesh.size3(), hx, hy, hz, z0, Lz, run);
  fill_shifted(mesh, [&](size_t i, size_t j, size_t k) { return cells(i, j, k); }, run);
}

} // namespace GreensFunction
