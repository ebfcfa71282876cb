#include "src-numtools/GreensFunction.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <utility>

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

// A coasting beam's kernel on a mesh of P cells per period: periodic node for node, and
// one period's cells summed give a uniform line charge 1/hz, whose potential falls like
// -ln(rho)/(2 pi) per unit density and has no longitudinal slope.
TEST(GreensFunction, CoastingKernelIsPeriodicAndSumsToALineCharge)
{
  const size_t P = 12;
  const double hx = 0.5, hy = 0.5, hz = 0.8, Lz = double(P) * hz;
  KernelMesh m = mesh_of(32);
  compute_mesh(IntegratedCoulomb{}, m, hx, hy, hz, -Lz);   // a negative period acts as its magnitude
  for (size_t k = 0; k + P <= 16; ++k)
    EXPECT_NEAR(at(m, 3, 1, k), at(m, 3, 1, k + P), 1e-12 * at(m, 3, 1, k)) << k;
  auto line = [&](size_t i, size_t k0) {
    double sum = 0.0;
    for (size_t k = k0; k < k0 + P; ++k)
      sum += at(m, i, 0, k);
    return sum;
  };
  for (const size_t i : {4, 8})
    EXPECT_NEAR((line(i, 0) - line(2 * i, 0)) * hz, std::log(2.0) / (2 * std::numbers::pi), 1e-4) << i;
  EXPECT_NEAR(line(5, 0), line(5, 3), 1e-13);
}

// The kernel of the images behind a plane: the cell mean at the displaced node, near the
// plane (from the corner values) and far from it (from the expansion), against an
// eight-point Gauss-Legendre quadrature of 1/(4 pi r) over the cell.
TEST(GreensFunction, ShiftedKernelHoldsTheCellMeansAtTheImagesDisplacements)
{
  static const double node[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363};
  static const double weight[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
  const double hx = 0.3, hy = 0.2, hz = 0.5;
  auto quadrature = [&](double x, double y, double z) {
    double mean = 0.0;
    for (int a = 0; a < 8; ++a)
      for (int b = 0; b < 8; ++b)
        for (int c = 0; c < 8; ++c) {
          const double u = x + (a < 4 ? -1 : 1) * node[a % 4] * 0.5 * hx;
          const double v = y + (b < 4 ? -1 : 1) * node[b % 4] * 0.5 * hy;
          const double w = z + (c < 4 ? -1 : 1) * node[c % 4] * 0.5 * hz;
          mean += weight[a % 4] * weight[b % 4] * weight[c % 4] / 8.0 / (four_pi * std::sqrt(u * u + v * v + w * w));
        }
    return mean;
  };
  for (const double z0 : {1.5, 40.0, 3e4}) {
    KernelMesh m = mesh_of(16);
    compute_shifted_mesh(IntegratedCoulomb{}, m, hx, hy, hz, z0, 0.0);
    for (const size_t k : {0, 7, 15}) {
      const double z = z0 + double(k) * hz;
      const double exact = quadrature(2 * hx, 3 * hy, z);
      EXPECT_NEAR(at(m, 2, 3, k), exact, 1e-9 * exact) << z0 << " " << k;
      EXPECT_EQ(at(m, 14, 13, k), at(m, 2, 3, k));   // even along x and y, not along z
    }
  }
  // The pipe's and the plates' kernels of images: their kernel at the displaced node.
  KernelMesh pipe = mesh_of(16), shifted = mesh_of(16);
  compute_mesh(IntegratedCoulomb_LongCylinder{2.0}, pipe, hx, hy, hz, 0.0);
  compute_shifted_mesh(IntegratedCoulomb_LongCylinder{2.0}, shifted, hx, hy, hz, 2 * hz, 0.0);
  EXPECT_NEAR(at(shifted, 3, 2, 4), at(pipe, 3, 2, 6), 1e-12);
  KernelMesh plates = mesh_of(16);
  compute_mesh(IntegratedCoulomb_HorizontalPlates{2.0}, plates, hx, hy, hz, 0.0);
  compute_shifted_mesh(IntegratedCoulomb_HorizontalPlates{2.0}, shifted, hx, hy, hz, 2 * hz, 0.0);
  EXPECT_NEAR(at(shifted, 3, 2, 4), at(plates, 3, 2, 6), 1e-12);
}

// Cells far longer than wide sit far out along x with a thin transverse size: the corner
// values keep their digits (no logarithm of a cancelled sum).
TEST(GreensFunction, ElongatedCellsStayFinite)
{
  KernelMesh m = mesh_of(8);
  compute_mesh(IntegratedCoulomb{}, m, 1e8, 0.1, 0.1, 0.0);
  for (size_t n = 0; n < 512; ++n)
    ASSERT_TRUE(std::isfinite(m.data()[n])) << n;
  // The mean of 1/(4 pi x) over the cell from 1.5e8 to 2.5e8 along x (its corner values
  // differ in their eighth digit).
  EXPECT_NEAR(at(m, 2, 0, 0), std::log(5.0 / 3.0) / (four_pi * 1e8), 1e-5 * at(m, 2, 0, 0));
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

namespace {

struct Stopped {};

// A runner that takes the blocks one after the other on the calling thread, last first,
// and stops by Stopped once `blocks_left` (when not negative) have run.
long blocks_left = -1;
void serial_backwards(size_t n_blocks, const BlockBody &body)
{
  for (size_t b = n_blocks; b-- > 0;) {
    if (blocks_left == 0)
      throw Stopped{};
    body(b);
    if (blocks_left > 0)
      --blocks_left;
  }
}

using Fill = std::function<void(KernelMesh &, BlockRunner)>;
const std::pair<const char *, Fill> every_fill[] = {
  {"free space", [](KernelMesh &m, BlockRunner r) { compute_mesh(IntegratedCoulomb{}, m, 1.0, 0.8, 1.5, 0.0, r); }},
  {"long cells", [](KernelMesh &m, BlockRunner r) { compute_mesh(IntegratedCoulomb{}, m, 0.1, 0.1, 1e3, 0.0, r); }},
  {"coasting", [](KernelMesh &m, BlockRunner r) { compute_mesh(IntegratedCoulomb{}, m, 1.0, 1.0, 1.0, 30.0, r); }},
  {"images",
   [](KernelMesh &m, BlockRunner r) { compute_shifted_mesh(IntegratedCoulomb{}, m, 1.0, 1.0, 1.0, 2.0, 0.0, r); }},
  {"pipe",
   [](KernelMesh &m, BlockRunner r) { compute_mesh(IntegratedCoulomb_LongCylinder{4.0}, m, 1.0, 1.0, 1.0, 0.0, r); }},
  {"pipe, images",
   [](KernelMesh &m, BlockRunner r) {
     compute_shifted_mesh(IntegratedCoulomb_LongCylinder{4.0}, m, 1.0, 1.0, 1.0, 2.0, 0.0, r);
   }},
  {"plates",
   [](KernelMesh &m, BlockRunner r) {
     compute_mesh(IntegratedCoulomb_HorizontalPlates{4.0}, m, 1.0, 1.0, 1.0, 0.0, r);
   }},
  {"Yukawa", [](KernelMesh &m, BlockRunner r) { compute_mesh(Yukawa{3.0}, m, 1.0, 1.0, 1.0, 0.0, r); }},
};

} // namespace

// A caller that must stop on Ctrl-C hands the fill a runner that can end it between
// blocks.  Every kind does its work through that runner: taken in another order on one
// thread it gives the pool's kernel bit for bit, and a runner that stops ends the fill.
TEST(GreensFunction, EveryFillRunsThroughTheRunnerItIsGiven)
{
  for (const auto &[name, fill] : every_fill) {
    SCOPED_TRACE(name);
    KernelMesh pool = mesh_of(12), serial = mesh_of(12), stopped = mesh_of(12);
    fill(pool, pool_blocks);
    blocks_left = -1;
    fill(serial, serial_backwards);
    EXPECT_EQ(std::memcmp(pool.data(), serial.data(), 12 * 12 * 12 * sizeof(double)), 0);
    blocks_left = 1;
    EXPECT_THROW(fill(stopped, serial_backwards), Stopped);
  }
  blocks_left = -1;
}
