#pragma once
// Green's-function kernels of FFT convolutions (the Hockney scheme): the potential of a
// unit charge without 1/eps0 (a point charge in free space gives 1/(4 pi r)), lengths in
// the unit of the spacings, values in its inverse.
//
// compute_mesh fills a doubled kernel mesh (2Nx x 2Ny x 2Nz for an Nx x Ny x Nz charge
// mesh): element (i', j', k') holds the value of the node (min(i', nx - i'), ...), so that
// the cyclic convolution of a charge confined to the first octant equals the free one
// there.  The tag type selects the kernel:
//   IntegratedCoulomb                   free space, cell-integrated;
//   IntegratedCoulomb_LongCylinder      inside a grounded round pipe of radius `radius`;
//   IntegratedCoulomb_HorizontalPlates  between grounded plates at y = +-half_gap;
//   Yukawa                              exp(-r/L)/(4 pi r), L = screening_length.
// Lz != 0 (NaN included) is the period of a coasting beam along z; 0 means none.  The
// Coulomb kernels of a coasting beam are periodic: a displacement z is taken at its value
// in [-Lz/2, Lz/2] modulo Lz, and the copies of the source cell one period and more away
// are summed as cell means too (with the line charge of the copies beyond eight periods
// as an integral), so that a charge mesh spanning exactly one period gets the periodic
// potential, and a beam uniform along z no longitudinal field.
// Only the first octant is computed, in parallel over blocks of (i, j) lines; sizes must be
// even.  Every element of the mesh is written, so it is made without zeroing.  `run` hands
// the blocks to the thread pool; a caller that holds the interpreter passes one that also
// stops on Ctrl-C between blocks (element/InterruptibleBlocks.hh).
//
// compute_shifted_mesh fills the kernel of the images behind a grounded plane z = 0 for
// a charge mesh whose node 0 lies at height z0/2 above it: element (i', j', k') holds the
// kernel for the displacement (min(i', nx - i') hx, min(j', ny - j') hy, z0 + k' hz), every
// k' taken as it is (the mesh is even along x and y only).  The image of the charge at
// node (i', j', k') seen from node (i, j, k) lies at that displacement for k' + k in
// place of k': a convolution along x and y, a correlation along z.
#include "core/ParallelBlocks.hh"
#include "core/Settings.hh"
#include "src-numtools/TMesh3d.hh"
#include "src-numtools/UninitialisedAllocator.hh"
#include "src-numtools/fftwAllocator.hh"

#include <cstddef>
#include <functional>
#include <vector>

namespace GreensFunction {

struct IntegratedCoulomb {};
struct IntegratedCoulomb_LongCylinder {
  double radius = 1.0;   // mm
};
struct IntegratedCoulomb_HorizontalPlates {
  double half_gap = 1.0;   // mm
};
struct Yukawa {
  double screening_length = 1.0;   // mm
};

using KernelMesh = TMesh3d<double, UninitialisedAllocator<double, fftwAllocator>>;

// body(block) for block = 0 ... n_blocks - 1 on the thread pool, in any order.
using BlockBody = std::function<void(size_t block)>;
using BlockRunner = void (*)(size_t n_blocks, const BlockBody &body);
inline void pool_blocks(size_t n_blocks, const BlockBody &body)
{
  parallel_blocks(HLV::number_of_threads, n_blocks, [&](size_t, size_t b) { body(b); });
}

template <typename G>
void compute_mesh(G kind, KernelMesh &mesh, double hx, double hy, double hz, double Lz, BlockRunner run = pool_blocks);
template <typename G>
void compute_shifted_mesh(G kind, KernelMesh &mesh, double hx, double hy, double hz, double z0, double Lz,
                          BlockRunner run = pool_blocks);

// 4 pi, as the kernels divide by it.
inline constexpr double four_pi = 12.566370614359172;

// The antiderivative F of 1/r (d^3F/dx dy dz = 1/r), with the limits of zero coordinates.
double coulomb_antiderivative(double x, double y, double z);

// The mean of 1/(4 pi r) over the cell hx x hy x hz centred at (x, y, z).
double coulomb_cell_term(double x, double y, double z, double hx, double hy, double hz);

// The free-space kernel of a coasting beam of period Lz at the displacement (x, y, z): the
// cell means of the source cell's copies at z + n Lz, |n| <= 8, z taken in [-Lz/2, Lz/2],
// and the copies beyond as a line charge (less its value on the axis, a constant).
double coulomb_periodic_cells(double x, double y, double z, double hx, double hy, double hz, double Lz);

// z reduced modulo Lz into [-Lz/2, Lz/2].
double principal_displacement(double z, double Lz);

// The free-space part of the kernels at the nodes (i hx, j hy, z0 + k hz), i < mx, j < my,
// k < mz: the cell mean of 1/(4 pi r) (from a table of the antiderivative at the cell
// corners, shared by neighbouring nodes; when every node lies far from the cell, where the
// corner values would cancel to a few digits, from its expansion in the cell's size) or,
// coasting, the periodic sum.  Built in parallel; then read from any number of threads.
class FreeSpaceCells {
public:
  FreeSpaceCells(size_t mx, size_t my, size_t mz, double hx, double hy, double hz, double z0, double Lz,
                 BlockRunner run);
  double operator()(size_t i, size_t j, size_t k) const;

private:
  double corner(size_t i, size_t j, size_t k) const { return table[(i * (my + 1) + j) * (mz + 1) + k]; }
  size_t mx, my, mz;
  double hx, hy, hz, z0, Lz;
  // Empty when coasting or when every node is far.
  std::vector<double, UninitialisedAllocator<double, std::allocator>> table;
};

// Runs value(i, j, k) over the computed range 0 <= i <= nx/2, j <= ny/2, k <= nz/2 through
// `run` (one block per few (i, j) lines) and writes each value to its mirrored elements.
template <typename Value>
void fill_mirrored(KernelMesh &mesh, Value value, BlockRunner run);

// Runs value(i, j, k) over 0 <= i <= nx/2, j <= ny/2, every k, and writes each value to
// its mirrored elements along x and y.
template <typename Value>
void fill_shifted(KernelMesh &mesh, Value value, BlockRunner run);

} // namespace GreensFunction

#include "src-numtools/GreensFunction_frame.hh"
