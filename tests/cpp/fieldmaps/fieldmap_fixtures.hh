#pragma once
// Meshes filled from a function of the node indices, and a scope that runs code with a
// given thread count.
#include "core/Settings.hh"
#include "src-numtools/TMesh3d.hh"

#include <cstddef>

template <typename F>
Mesh3d mesh_of(size_t nx, size_t ny, size_t nz, F f)
{
  Mesh3d m(nx, ny, nz);
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      for (size_t k = 0; k < nz; ++k) m.elem(i, j, k) = f(double(i), double(j), double(k));
  return m;
}

inline Mesh3d uniform_mesh(size_t nx, size_t ny, size_t nz, double v)
{
  return mesh_of(nx, ny, nz, [v](double, double, double) { return v; });
}

struct ThreadCount {
  size_t saved = HLV::number_of_threads;
  explicit ThreadCount(size_t n) { HLV::number_of_threads = n; }
  ~ThreadCount() { HLV::number_of_threads = saved; }
};
