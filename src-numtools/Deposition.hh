#pragma once
// Cloud-in-cell deposition: a value given at a fractional node index is shared among the
// nodes of the enclosing cell with linear weights per axis, the transpose of linear
// interpolation.  Points outside the mesh (NaN coordinates included) deposit nothing, so
// the total deposited always equals the value and no node outside the mesh is touched.
#include "src-numtools/MeshAxis.hh"

#include <cstddef>

// Along one axis: node i gets (1 - f) v and node i + 1 gets f v; at the last node
// the whole value lands there.
template <typename Mesh, typename T>
void cic_deposit(Mesh &mesh, double x, const T &value)
{
  const size_t n = mesh.size();
  if (!mesh_axis_contains(x, n))
    return;
  T *node = mesh.data();
  if (x == static_cast<double>(n) - 1.0) {
    node[n - 1] = node[n - 1] + value;
    return;
  }
  const size_t i = static_cast<size_t>(x);
  const double f = x - static_cast<double>(i);
  node[i + 1] = node[i + 1] + value * f;
  node[i] = node[i] + value * (1.0 - f);
}

// Over the eight corners of a 3-D cell, upper corners first; a corner beyond the last node
// of an axis has weight zero there (the point is on that face) and is skipped.  The amount
// for a corner is ((value wx) wy) wz.
template <typename Mesh, typename T>
void cic_deposit(Mesh &mesh, double x, double y, double z, const T &value)
{
  const size_t nx = mesh.size1(), ny = mesh.size2(), nz = mesh.size3();
  if (!(mesh_axis_contains(x, nx) && mesh_axis_contains(y, ny) && mesh_axis_contains(z, nz)))
    return;
  const size_t i = static_cast<size_t>(x), j = static_cast<size_t>(y), k = static_cast<size_t>(z);
  const double fx = x - static_cast<double>(i), fy = y - static_cast<double>(j),
               fz = z - static_cast<double>(k);
  const double wx[2] = {1.0 - fx, fx}, wy[2] = {1.0 - fy, fy}, wz[2] = {1.0 - fz, fz};
  const size_t last_a = i + 1 < nx, last_b = j + 1 < ny, last_c = k + 1 < nz;
  T *node = mesh.data();
  for (size_t a = last_a + 1; a-- > 0;) {
    const T va = value * wx[a];
    for (size_t b = last_b + 1; b-- > 0;) {
      const T vb = va * wy[b];
      T *line = node + ((i + a) * ny + (j + b)) * nz + k;
      for (size_t c = last_c + 1; c-- > 0;)
        line[c] = line[c] + vb * wz[c];
    }
  }
}
