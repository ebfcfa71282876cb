// Between grounded plates at y = +-h: the free-space cell term plus the point images of a
// midplane source mirrored alternately in the two plates (at y = 2 m h, sign (-1)^m, m up
// to 32), and for a coasting beam the periodic copies of the source (as in free space) and
// of its images.  The images behind a plane across the plates are the same kernel at the
// images' displacements.
#include "src-numtools/GreensFunction.hh"

#include "core/StaticVector.hh"

#include <cmath>

namespace GreensFunction {

namespace {

double point(double u, double v, double w)
{
  const double r = hypot3(u, v, w);
  return r != 0.0 ? 1.0 / (four_pi * r) : 0.0;
}

double plate_images(double u, double v, double w, double h)
{
  double sum = 0.0;
  for (int m = 1; m <= 32; ++m) {
    const double pair = point(u, v + 2.0 * m * h, w) + point(u, 2.0 * m * h - v, w);
    sum += (m % 2 == 0) ? pair : -pair;
  }
  return sum;
}

// The plates kernel at the nodes (i hx, j hy, z0 + k hz) of the computed range, k < mz,
// written by `fill`: the free-space part and the plate images of the source (coasting: of
// its copies too, at the displacement taken in [-Lz/2, Lz/2]).
template <typename Fill>
void fill_plates(IntegratedCoulomb_HorizontalPlates kind, KernelMesh &mesh, size_t mz, double hx, double hy,
                 double hz, double z0, double Lz, BlockRunner run, Fill fill)
{
  const double h = kind.half_gap, L = std::fabs(Lz);
  const FreeSpaceCells cells(mesh.size1() / 2 + 1, mesh.size2() / 2 + 1, mz, hx, hy, hz, z0, Lz, run);
  fill(mesh, [&](size_t i, size_t j, size_t k) {
    const double x = double(i) * hx, y = double(j) * hy;
    const double z = Lz != 0.0 ? principal_displacement(z0 + double(k) * hz, Lz) : z0 + double(k) * hz;
    double value = cells(i, j, k) + plate_images(x, y, z, h);
    if (Lz != 0.0)
      for (int n = 1; n <= 8; ++n)
        value += plate_images(x, y, z + n * L, h) + plate_images(x, y, n * L - z, h);
    return value;
  }, run);
}

} // namespace

template <>
void compute_mesh(IntegratedCoulomb_HorizontalPlates kind, KernelMesh &mesh, double hx, double hy, double hz,
                  double Lz, BlockRunner run)
{
  fill_plates(kind, mesh, mesh.size3() / 2 + 1, hx, hy, hz, 0.0, Lz, run,
              [](KernelMesh &m, const auto &value, BlockRunner r) { fill_mirrored(m, value, r); });
}

template <>
void compute_shifted_mesh(IntegratedCoulomb_HorizontalPlates kind, KernelMesh &mesh, double hx, double hy,
                          double hz, double z0, double Lz, BlockRunner run)
{
  fill_plates(kind, mesh, mesh.size3(), hx, hy, hz, z0, Lz, run,
              [](KernelMesh &m, const auto &value, BlockRunner r) { fill_shifted(m, value, r); });
}

} // namespace GreensFunction
