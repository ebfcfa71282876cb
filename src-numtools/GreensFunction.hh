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
// Lz != 0 (NaN included) is the period of a coasting beam along z; 0 means none.
// Only the first octant is computed, in parallel over x planes; sizes must be even.
#include "src-numtools/TMesh3d.hh"
#include "src-numtools/fftwAllocator.hh"

#include <cstddef>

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

using KernelMesh = TMesh3d<double, fftwAllocator<double>>;

template <typename G>
void compute_mesh(G kind, KernelMesh &mesh, double hx, double hy, double hz, double Lz);

// 4 pi, as the kernels divide by it.
inline constexpr double four_pi = 12.566370614359172;

// The antiderivative F of 1/r (d^3F/dx dy dz = 1/r), with the limits of zero coordinates.
double coulomb_antiderivative(double x, double y, double z);

// The mean of 1/(4 pi r) over the cell hx x hy x hz centred at (x, y, z).
double coulomb_cell_term(double x, double y, double z, double hx, double hy, double hz);

// The sixteen point images 1/(4 pi d) of a coasting beam's neighbours at n Lz, n = 1..8,
// on both sides; an image at distance exactly 0 adds nothing.
double coulomb_coasting_images(double x, double y, double z, double Lz);

// Runs value(i, j, k) over the computed range 0 <= i <= nx/2, j <= ny/2, k <= nz/2 on the
// pool (one task per block of x planes) and writes each value to its mirrored elements.
template <typename Value>
void fill_mirrored(KernelMesh &mesh, Value value);

} // namespace GreensFunction

#include "src-numtools/GreensFunction_frame.hh"
