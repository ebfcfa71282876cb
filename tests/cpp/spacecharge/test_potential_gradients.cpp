#include "spacecharge/PotentialGradients.hh"

#include <gtest/gtest.h>

#include <cmath>

// The block gradients agree with the mesh's own tricubic derivatives everywhere in the
// mesh: interior cells, the cells next to each end (ghost points folded in), the end
// nodes themselves, and an axis of only four nodes, where no cell is interior.
TEST(PotentialGradients, AgreeWithTheMeshDerivatives)
{
  TMesh3d_CINT<StaticVector<4>> phi(7, 4, 9);
  for (size_t i = 0; i < 7; ++i)
    for (size_t j = 0; j < 4; ++j)
      for (size_t k = 0; k < 9; ++k) {
        const double x = double(i), y = double(j), z = double(k);
        phi.elem(i, j, k) = StaticVector<4>(std::sin(x + 2 * y) * z, x * x - y * z, std::cos(0.7 * z) + x * y,
                                            std::exp(-0.1 * (x + y + z)));
      }
  const StaticVector<3> points[] = {
    {3.3, 1.5, 4.7},   // x and z interior
    {0.0, 0.0, 0.0},   // first nodes
    {6.0, 3.0, 8.0},   // last nodes
    {0.4, 2.6, 7.2},   // first and last cells
    {5.999, 0.001, 1.0},
    {1.0, 2.0, 6.5},   // on the node between the first/last cell and the interior
  };
  constexpr size_t n = std::size(points);
  PotentialGradient grad[n];
  potential_gradients(phi, points, n, grad);
  for (size_t p = 0; p < n; ++p) {
    const StaticVector<3> &u = points[p];
    const StaticVector<4> expected[3] = {phi.deriv_x(u[0], u[1], u[2]), phi.deriv_y(u[0], u[1], u[2]),
                                         phi.deriv_z(u[0], u[1], u[2])};
    for (int a = 0; a < 3; ++a)
      for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(grad[p].d[a][c], expected[a][c], 1e-12 * (1 + std::fabs(expected[a][c])))
          << "point " << p << " axis " << a << " component " << c;
  }
}
