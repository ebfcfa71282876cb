// The free-space kernel: the cell mean of 1/(4 pi r), from the antiderivative of 1/r at
// the cell corners.
#include "src-numtools/GreensFunction.hh"

#include "core/StaticVector.hh"

#include <cmath>
#include <memory>

namespace GreensFunction {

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
  const double r = hypot3(x, y, z);
  return y * z * std::log(x + r) + x * z * std::log(y + r) + x * y * std::log(z + r) -
         0.5 * (x * x * std::atan(y * z / (x * r)) + y * y * std::atan(x * z / (y * r)) +
                z * z * std::atan(x * y / (z * r)));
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

double coulomb_coasting_images(double x, double y, double z, double Lz)
{
  double sum = 0.0;
  for (int n = 1; n <= 8; ++n)
    for (const double d : {n * Lz - z, n * Lz + z}) {
      const double r = hypot3(x, y, d);
      if (r != 0.0)
        sum += 1.0 / (four_pi * r);
    }
  return sum;
}

namespace {

// F2 of the long-cell form: an antiderivative of -ln(a^2 + b^2).
double line_antiderivative(double a, double b)
{
  if (a == 0.0 || b == 0.0)
    return 0.0;
  return a * b * (3.0 - std::log(a * a + b * b)) - a * a * std::atan(b / a) - b * b * std::atan(a / b);
}

// Each corner value is computed once and shared by the eight cells that meet there; the
// table belongs to this call.  It is left uninitialised: the parallel fill is its first
// write, so its pages are first touched by the threads that fill them, not zeroed serially.
// Threads take a few (i, j) lines of corners at a time, as they come free.
void fill_three_dimensional(KernelMesh &mesh, double hx, double hy, double hz)
{
  const size_t mx = mesh.size1() / 2 + 2, my = mesh.size2() / 2 + 2, mz = mesh.size3() / 2 + 2;
  const std::unique_ptr<double[]> corner(new double[mx * my * mz]);
  const double scale = 1.0 / (four_pi * hx * hy * hz);
  parallel_line_blocks(mx * my, [&](size_t n0, size_t n1) {
    for (size_t n = n0; n < n1; ++n) {
      const size_t i = n / my, j = n % my;
      for (size_t k = 0; k < mz; ++k)
        corner[n * mz + k] =
          coulomb_antiderivative(double(i) * hx - hx / 2, double(j) * hy - hy / 2, double(k) * hz - hz / 2) * scale;
    }
  });
  auto T = [&](size_t i, size_t j, size_t k) { return corner[(i * my + j) * mz + k]; };
  fill_mirrored(mesh, [&](size_t i, size_t j, size_t k) {
    return T(i + 1, j + 1, k + 1) - T(i, j + 1, k + 1) - T(i + 1, j, k + 1) - T(i + 1, j + 1, k) + T(i, j, k + 1) +
           T(i, j + 1, k) + T(i + 1, j, k) - T(i, j, k);
  });
}

} // namespace

template <>
void compute_mesh(IntegratedCoulomb, KernelMesh &mesh, double hx, double hy, double hz, double Lz)
{
  if (Lz != 0.0) {
    fill_mirrored(mesh, [&](size_t i, size_t j, size_t k) {
      const double x = double(i) * hx, y = double(j) * hy, z = double(k) * hz;
      return coulomb_cell_term(x, y, z, hx, hy, hz) + coulomb_coasting_images(x, y, z, Lz);
    });
  } else if (std::fabs(hz) >= 1000.0 * hypot2(hx, hy)) {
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
    });
  } else {
    fill_three_dimensional(mesh, hx, hy, hz);
  }
}

} // namespace GreensFunction
