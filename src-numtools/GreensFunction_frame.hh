#pragma once
// The frame every kernel shares: the computed octant and its mirrored writes (or, for the
// kernel of images, the computed quarter along x and y and its mirrored writes).
#include "core/Settings.hh"
#include "core/ParallelBlocks.hh"

#include <algorithm>

namespace GreensFunction {

// body(n0, n1) over blocks of a few (i, j) lines, n < n_lines, taken by the threads as they
// come free: a few dozen x planes would share out unevenly over the threads.
template <typename Body>
void parallel_line_blocks(size_t n_lines, BlockRunner run, Body body)
{
  constexpr size_t block = 8;
  run((n_lines + block - 1) / block, [&](size_t b) { body(b * block, std::min(n_lines, (b + 1) * block)); });
}

// The computed quarter along x and y, each value written to its mirrored elements there;
// along z either the computed half mirrored as well, or every plane as it is.
template <typename Value>
void fill_quarter(KernelMesh &mesh, bool mirrored_z, Value value, BlockRunner run)
{
  const size_t nx = mesh.size1(), ny = mesh.size2(), nz = mesh.size3();
  const size_t nx2 = nx / 2, ny2 = ny / 2, nz2 = nz / 2, planes = mirrored_z ? nz2 + 1 : nz;
  double *data = mesh.data();
  parallel_line_blocks((nx2 + 1) * (ny2 + 1), run, [&](size_t n0, size_t n1) {
    for (size_t n = n0; n < n1; ++n) {
      const size_t i = n / (ny2 + 1), j = n % (ny2 + 1);
      const size_t is[2] = {i, nx - i}, js[2] = {j, ny - j};
      const size_t ni = (i == 0 || i == nx2) ? 1 : 2, nj = (j == 0 || j == ny2) ? 1 : 2;
      for (size_t k = 0; k < planes; ++k) {
        const double v = value(i, j, k);
        const size_t ks[2] = {k, nz - k};
        const size_t nk = (!mirrored_z || k == 0 || k == nz2) ? 1 : 2;
        for (size_t a = 0; a < ni; ++a)
          for (size_t b = 0; b < nj; ++b)
            for (size_t c = 0; c < nk; ++c)
              if (is[a] < nx && js[b] < ny && ks[c] < nz)
                data[(is[a] * ny + js[b]) * nz + ks[c]] = v;
      }
    }
  });
}

template <typename Value>
void fill_mirrored(KernelMesh &mesh, Value value, BlockRunner run)
{
  fill_quarter(mesh, true, value, run);
}

template <typename Value>
void fill_shifted(KernelMesh &mesh, Value value, BlockRunner run)
{
  fill_quarter(mesh, false, value, run);
}

} // namespace GreensFunction
