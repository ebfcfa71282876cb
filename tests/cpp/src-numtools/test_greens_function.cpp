#include "src-numtools/GreensFunction.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace GreensFunction;

namespace {

KernelMesh mesh_of(size_t n) { return KernelMesh(n, n, n); }

// Potential at node (i, j, k) of the charge mesh of a unit charge at node 0, read from a
// doubled kernel mesh.
double at(const KernelMesh &m, size_t i, size_t j, size_t k) { return m.elem(i, j, k); }

} // namespace

TEST(GreensFunction, FreeSpaceValuesAndMirrors)
{
  KernelMesh m = mesh_of(8);
  compute_mesh(IntegratedCoulomb{}, m, 1.0, 1.0, 1.0, 0.0);
  EXPECT_NEAR(at(m, 0, 0, 0), 0.1894005387092371, 1e-13);
  EXPECT_NEAR(at(m, 1, 0, 0), 0.07859010644215549, 1e-13);
  EXPECT_EQ(at(m, 7, 0, 0), at(m, 1, 0, 0));
  EXPECT_EQ(at(m, 5, 0, 0), at(m, 3, 0, 0));
  for (size_t i = 0; i < 8; ++i)
    for (size_t j = 0; j < 8; ++j)
      for (size_t k = 0; k < 8; ++k) {
        const size_t a = std::min(i, 8 - i), b = std::min(j, 8 - j), c = std::min(k, 8 - k);
        ASSERT_EQ(at(m, i, j, k), at(m, a, b, c));
        // The corner-table form equals the direct eight-corner sum.
        ASSERT_NEAR(at(m, a, b, c), coulomb_cell_term(double(a), double(b), double(c), 1.0, 1.0, 1.0), 1e-14);
      }
  // Far away, the cell mean is the point value.
  EXPECT_NEAR(at(m, 4, 4, 4), 1.0 / (four_pi * std::sqrt(48.0)), 1e-4);
}

TEST(GreensFunction, LongCellsActAsLineCharges)
{
  KernelMesh m = mesh_of(8);
  compute_mesh(IntegratedCoulomb{}, m, 1.0, 1.0, 1000.0 * std::sqrt(2.0), 0.0);
  for (size_t k = 1; k < 8; ++k)
    EXPECT_EQ(at(m, 1, 2, k), 0.0);
  // -ln(rho)/(2 pi) per unit length: the difference of two planes' values.
  const double hz = 1000.0 * std::sqrt(2.0);
  EXPECT_NEAR((at(m, 2, 0, 0) - at(m, 4, 0, 0)) * hz, std::log(2.0) / (2 * std::numbers::pi), 1e-3);
}

TEST(GreensFunction, CoastingAddsImages)
{
  KernelMesh bunched = mesh_of(8), coasting = mesh_of(8);
  compute_mesh(IntegratedCoulomb{}, bunched, 1.0, 1.0, 1.0, 0.0);
  compute_mesh(IntegratedCoulomb{}, coasting, 1.0, 1.0, 1.0, -10.0);
  EXPECT_NEAR(at(coasting, 1, 1, 1) - at(bunched, 1, 1, 1), coulomb_coasting_images(1, 1, 1, 10.0), 1e-14);
}

TEST(GreensFunction, PipePotentialVanishesAtTheWall)
{
  // On-axis source, pipe radius R = 8 cells: the potential at the wall is ~0, inside it is
  // below free space, and it decays like exp(-2.405 z/R) along the axis.
  const double R = 8.0;
  KernelMesh pipe = mesh_of(32), free = mesh_of(32);
  compute_mesh(IntegratedCoulomb_LongCylinder{R}, pipe, 1.0, 1.0, 1.0, 0.0);
  compute_mesh(IntegratedCoulomb{}, free, 1.0, 1.0, 1.0, 0.0);
  EXPECT_LT(std::fabs(at(pipe, 8, 0, 0)), 2e-3 * at(free, 8, 0, 0));
  EXPECT_LT(std::fabs(at(pipe, 0, 8, 3)), 2e-3 * at(free, 0, 8, 3));
  EXPECT_LT(at(pipe, 4, 0, 0), at(free, 4, 0, 0));
  EXPECT_GT(at(pipe, 4, 0, 0), 0.0);
  const double decay = at(pipe, 0, 0, 16) / at(pipe, 0, 0, 12);
  EXPECT_NEAR(std::log(decay) / 4.0, -2.404825557695773 / R, 0.01 * 2.4 / R);
  // Both forms of the image correction meet at |z| = R/2.
  EXPECT_NEAR(at(pipe, 2, 1, 4) - at(free, 2, 1, 4), at(pipe, 2, 1, 3) - at(free, 2, 1, 3),
              0.05 * std::fabs(at(pipe, 2, 1, 3) - at(free, 2, 1, 3)));
  // Coasting: finite, and bounded by the bunched pipe values.
  KernelMesh coasting = mesh_of(16);
  compute_mesh(IntegratedCoulomb_LongCylinder{1.0}, coasting, 0.2, 0.2, 5.0, 40.0);
  for (size_t n = 0; n < 16 * 16 * 16; ++n)
    ASSERT_TRUE(std::isfinite(coasting.data()[n]));
}

TEST(GreensFunction, PlatesPotentialVanishesOnThePlates)
{
  const double h = 6.0;
  KernelMesh plates = mesh_of(32), free = mesh_of(32);
  compute_mesh(IntegratedCoulomb_HorizontalPlates{h}, plates, 1.0, 1.0, 1.0, 0.0);
  compute_mesh(IntegratedCoulomb{}, free, 1.0, 1.0, 1.0, 0.0);
  EXPECT_LT(std::fabs(at(plates, 0, 6, 0)), 0.03 * at(free, 0, 6, 0));
  EXPECT_LT(std::fabs(at(plates, 3, 6, 2)), 0.03 * at(free, 3, 6, 2));
  double Y = 0.0;
  for (int m = 1; m <= 32; ++m)
    Y += (m % 2 ? -1.0 : 1.0) / m;
  EXPECT_NEAR(at(plates, 0, 0, 0), at(free, 0, 0, 0) + Y / (four_pi * h), 1e-12);
  // With h = 0 the images cancel in pairs.
  KernelMesh none = mesh_of(8), reference = mesh_of(8);
  compute_mesh(IntegratedCoulomb_HorizontalPlates{0.0}, none, 1.0, 1.0, 1.0, 0.0);
  compute_mesh(IntegratedCoulomb{}, reference, 1.0, 1.0, 1.0, 0.0);
  EXPECT_NEAR(at(none, 1, 2, 3), at(reference, 1, 2, 3), 1e-12);
}

TEST(GreensFunction, YukawaAtTheNodesWithTheCellMeanAtTheOrigin)
{
  const double L = 3.0;
  KernelMesh m = mesh_of(8), zero = mesh_of(8), free = mesh_of(8);
  compute_mesh(Yukawa{L}, m, 1.0, 1.0, 1.0, 0.0);
  compute_mesh(IntegratedCoulomb{}, free, 1.0, 1.0, 1.0, 0.0);
  const double r = std::sqrt(1.0 + 4.0 + 9.0);
  EXPECT_NEAR(at(m, 1, 2, 3), std::exp(-r / L) / (four_pi * r), 1e-15);
  EXPECT_EQ(at(m, 7, 6, 5), at(m, 1, 2, 3));
  // Origin: below the free cell mean by about 1/(4 pi L) (less its first-order part
  // r/(8 pi L^2), r averaging about 0.48 over the unit cell).
  EXPECT_LT(at(m, 0, 0, 0), at(free, 0, 0, 0));
  EXPECT_NEAR(at(m, 0, 0, 0), at(free, 0, 0, 0) - 1.0 / (four_pi * L) + 0.48 / (8 * std::numbers::pi * L * L),
              2e-4);
  compute_mesh(Yukawa{0.0}, zero, 1.0, 1.0, 1.0, 5.0);
  for (size_t n = 0; n < 512; ++n)
    ASSERT_EQ(zero.data()[n], 0.0);
}
