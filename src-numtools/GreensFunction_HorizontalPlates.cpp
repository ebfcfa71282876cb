// Between grounded plates at y = +-h: the free-space cell term plus the point images of a
// midplane source mirrored alternately in the two plates (at y = 2 m h, sign (-1)^m, m up
// to 32), and for a coasting beam the periodic copies of the source and of its images.
#include "src-numtools/GreensFunction.hh"

#include "core/StaticVector.hh"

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

} // namespace

template <>
void compute_mesh(IntegratedCoulomb_HorizontalPlates kind, KernelMesh &mesh, double hx, double hy, double hz,
                  double Lz)
{
  const double h = kind.half_gap;
  fill_mirrored(mesh, [&](size_t i, size_t j, size_t k) {
    const double x = double(i) * hx, y = double(j) * hy, z = double(k) * hz;
    double value = coulomb_cell_term(x, y, z, hx, hy, hz) + plate_images(x, y, z, h);
    if (Lz != 0.0)
      for (int n = 1; n <= 8; ++n)
        for (const double w : {z + n * Lz, n * Lz - z})
          value += point(x, y, w) + plate_images(x, y, w, h);
    return value;
  });
}

} // namespace GreensFunction
