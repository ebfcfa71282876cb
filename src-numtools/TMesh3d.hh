#pragma once
// Three-dimensional regular mesh: nx x ny x nz node values, node (i, j, k) stored at
// (i ny + j) nz + k (the last index runs fastest), its cloud-in-cell deposition, and its
// evaluators at fractional indices (x, y, z).  Outside the mesh every evaluation gives T()
// and element access goes to the mesh's own `dummy` element.
#include "src-numtools/CubicBSpline.hh"
#include "src-numtools/Deposition.hh"
#include "src-numtools/MeshAxis.hh"

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

template <typename T, typename Alloc = std::allocator<T>>
class TMesh3d {
public:
  using value_type = T;

  explicit TMesh3d(size_t nx = 4, size_t ny = 4, size_t nz = 4)
      : nx(nx), ny(ny), nz(nz), nodes(mesh_node_count(nx, ny, nz))
  {
  }

  size_t size1() const { return nx; }
  size_t size2() const { return ny; }
  size_t size3() const { return nz; }
  T *data() { return nodes.data(); }
  const T *data() const { return nodes.data(); }

  // Resizes the flat storage: values keep their flat positions, not their (i, j, k).
  void resize(size_t new_nx, size_t new_ny, size_t new_nz)
  {
    nodes.resize(mesh_node_count(new_nx, new_ny, new_nz));
    nx = new_nx;
    ny = new_ny;
    nz = new_nz;
  }

  T &elem(size_t i, size_t j, size_t k)
  {
    return i < nx && j < ny && k < nz ? nodes[(i * ny + j) * nz + k] : dummy;
  }
  const T &elem(size_t i, size_t j, size_t k) const
  {
    return i < nx && j < ny && k < nz ? nodes[(i * ny + j) * nz + k] : dummy;
  }

  // Cloud-in-cell deposit of value at (x, y, z) over the eight corners of its cell.
  void add_value(double x, double y, double z, const T &value) { cic_deposit(*this, x, y, z, value); }

protected:
  bool contains(double x, double y, double z) const
  {
    return mesh_axis_contains(x, nx) && mesh_axis_contains(y, ny) && mesh_axis_contains(z, nz);
  }

private:
  size_t nx, ny, nz;
  std::vector<T, Alloc> nodes;
  T dummy = T();
};

// Trilinear interpolation: along x on each edge of the cell, then y, then z.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh3d_LINT : public TMesh3d<T, Alloc> {
public:
  using TMesh3d<T, Alloc>::TMesh3d;
  TMesh3d_LINT(const TMesh3d<T, Alloc> &mesh) : TMesh3d<T, Alloc>(mesh) {}

  T operator()(double x, double y, double z) const
  {
    if (!this->contains(x, y, z))
      return T();
    const size_t nx = this->size1(), ny = this->size2(), nz = this->size3();
    const T *f = this->data();
    return linear_axis_eval(z, nz, [&](size_t k) {
      return linear_axis_eval(y, ny, [&](size_t j) {
        return linear_axis_eval(x, nx, [&](size_t i) { return f[(i * ny + j) * nz + k]; });
      });
    });
  }
};

// Tricubic B-spline, its first derivatives and its second derivatives, per index unit.
// Lines along the contiguous z axis are evaluated first, then planes along y, then x;
// each axis applies the weights of its own order of derivation, formed once per call.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh3d_CINT : public TMesh3d<T, Alloc> {
public:
  using TMesh3d<T, Alloc>::TMesh3d;
  TMesh3d_CINT(const TMesh3d<T, Alloc> &mesh) : TMesh3d<T, Alloc>(mesh) {}

  T operator()(double x, double y, double z) const { return spline<0, 0, 0>(x, y, z); }
  T deriv_x(double x, double y, double z) const { return spline<1, 0, 0>(x, y, z); }
  T deriv_y(double x, double y, double z) const { return spline<0, 1, 0>(x, y, z); }
  T deriv_z(double x, double y, double z) const { return spline<0, 0, 1>(x, y, z); }
  T deriv2_x2(double x, double y, double z) const { return spline<2, 0, 0>(x, y, z); }
  T deriv2_y2(double x, double y, double z) const { return spline<0, 2, 0>(x, y, z); }
  T deriv2_z2(double x, double y, double z) const { return spline<0, 0, 2>(x, y, z); }
  T deriv2_xy(double x, double y, double z) const { return spline<1, 1, 0>(x, y, z); }
  T deriv2_xz(double x, double y, double z) const { return spline<1, 0, 1>(x, y, z); }
  T deriv2_yz(double x, double y, double z) const { return spline<0, 1, 1>(x, y, z); }

private:
  template <int P, int Q, int R>
  T spline(double x, double y, double z) const
  {
    if (!this->contains(x, y, z))
      return T();
    const size_t nx = this->size1(), ny = this->size2(), nz = this->size3();
    const T *f = this->data();
    const CubicBSplineStencil sx = cubic_bspline_stencil<P>(x, nx),
                              sy = cubic_bspline_stencil<Q>(y, ny),
                              sz = cubic_bspline_stencil<R>(z, nz);
    return sx.apply([&](size_t i) {
      return sy.apply([&](size_t j) {
        const T *line = f + (i * ny + j) * nz;
        return sz.apply([line](size_t k) { return line[k]; });
      });
    });
  }
};

using Mesh3d = TMesh3d<double>;
using ComplexMesh3d = TMesh3d<std::complex<double>>;
