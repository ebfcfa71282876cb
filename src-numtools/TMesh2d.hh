#pragma once
// Two-dimensional regular mesh: nx x ny node values, node (i, j) stored at i ny + j (the
// second index runs fastest), and its evaluators at fractional indices (x, y).  Outside
// [0, nx - 1] x [0, ny - 1] every evaluation gives T(); element access out of range goes
// to the mesh's own `dummy` element.
#include "src-numtools/CubicBSpline.hh"
#include "src-numtools/MeshAxis.hh"

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

template <typename T, typename Alloc = std::allocator<T>>
class TMesh2d {
public:
  using value_type = T;

  explicit TMesh2d(size_t nx = 4, size_t ny = 4) : nx(nx), ny(ny), nodes(mesh_node_count(nx, ny)) {}

  size_t size1() const { return nx; }
  size_t size2() const { return ny; }
  T *data() { return nodes.data(); }
  const T *data() const { return nodes.data(); }

  // Resizes the flat storage: values keep their flat positions, not their (i, j).
  void resize(size_t new_nx, size_t new_ny)
  {
    nodes.resize(mesh_node_count(new_nx, new_ny));
    nx = new_nx;
    ny = new_ny;
  }

  T &elem(size_t i, size_t j) { return i < nx && j < ny ? nodes[i * ny + j] : dummy; }
  const T &elem(size_t i, size_t j) const { return i < nx && j < ny ? nodes[i * ny + j] : dummy; }

protected:
  bool contains(double x, double y) const
  {
    return mesh_axis_contains(x, nx) && mesh_axis_contains(y, ny);
  }

private:
  size_t nx, ny;
  std::vector<T, Alloc> nodes;
  T dummy = T();
};

// Bilinear interpolation: along x at the second indices j and j + 1, then along y.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh2d_LINT : public TMesh2d<T, Alloc> {
public:
  using TMesh2d<T, Alloc>::TMesh2d;
  TMesh2d_LINT(const TMesh2d<T, Alloc> &mesh) : TMesh2d<T, Alloc>(mesh) {}

  T operator()(double x, double y) const
  {
    if (!this->contains(x, y))
      return T();
    const size_t nx = this->size1(), ny = this->size2();
    const T *f = this->data();
    return linear_axis_eval(y, ny, [&](size_t j) {
      return linear_axis_eval(x, nx, [&](size_t i) { return f[i * ny + j]; });
    });
  }
};

// Bicubic B-spline: rows along the contiguous y axis first, then across them along x.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh2d_CINT : public TMesh2d<T, Alloc> {
public:
  using TMesh2d<T, Alloc>::TMesh2d;
  TMesh2d_CINT(const TMesh2d<T, Alloc> &mesh) : TMesh2d<T, Alloc>(mesh) {}

  T operator()(double x, double y) const
  {
    if (!this->contains(x, y))
      return T();
    const size_t nx = this->size1(), ny = this->size2();
    const T *f = this->data();
    const CubicBSplineStencil sx = cubic_bspline_stencil<0>(x, nx), sy = cubic_bspline_stencil<0>(y, ny);
    return sx.apply([&](size_t i) {
      const T *row = f + i * ny;
      return sy.apply([row](size_t j) { return row[j]; });
    });
  }
};

using Mesh2d = TMesh2d<double>;
using ComplexMesh2d = TMesh2d<std::complex<double>>;
