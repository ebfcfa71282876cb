#pragma once
// The tricubic B-spline of a mesh of plasma cells at fractional node indices, written for
// the four-double record: the stencils of the three axes are formed once, and each line
// of nodes along z is summed in plain doubles.  It gives the bits of TMesh3d_CINT's
// generic evaluation (the same products and sums in the same order), which the electron
// cooler would otherwise pay for through the record's operators at every particle step.
#include "plasma/Plasma.hh"
#include "src-numtools/CubicBSpline.hh"
#include "src-numtools/MeshAxis.hh"

#include <cstddef>

namespace plasma_detail {

inline double stencil_factor(cubic_bspline_detail::Factor f)
{
  using cubic_bspline_detail::Factor;
  return f == Factor::Sixth ? 1.0 / 6.0 : f == Factor::Half ? 0.5 : 1.0;
}

// The weighted sum of up to four cells, scaled as CubicBSplineStencil::apply scales it.
struct CellSum {
  double v[4] = {0.0, 0.0, 0.0, 0.0};

  template <typename CellAt>
  static CellSum over(const CubicBSplineStencil &s, CellAt cell_at)
  {
    CellSum r;
    if (s.count == 0)
      return r;
    r = cell_at(s.first).times(s.w[0]);
    for (size_t a = 1; a < s.count; ++a)
      r.add(cell_at(s.first + a).times(s.w[a]));
    return r.times(stencil_factor(s.factor));
  }
  CellSum times(double w) const { return {{v[0] * w, v[1] * w, v[2] * w, v[3] * w}}; }
  void add(const CellSum &o)
  {
    for (int c = 0; c < 4; ++c)
      v[c] = v[c] + o.v[c];
  }
};

} // namespace plasma_detail

// The cell at fractional indices (X, Y, Z); the zero cell outside [0, N - 1] on any axis.
inline Plasma::Cell plasma_cell_at(const TMesh3d<Plasma::Cell> &mesh, double X, double Y, double Z)
{
  using plasma_detail::CellSum;
  const size_t nx = mesh.size1(), ny = mesh.size2(), nz = mesh.size3();
  if (!(mesh_axis_contains(X, nx) && mesh_axis_contains(Y, ny) && mesh_axis_contains(Z, nz)))
    return Plasma::Cell();
  const Plasma::Cell *f = mesh.data();
  const CubicBSplineStencil sx = cubic_bspline_stencil<0>(X, nx), sy = cubic_bspline_stencil<0>(Y, ny),
                            sz = cubic_bspline_stencil<0>(Z, nz);
  const CellSum s = CellSum::over(sx, [&](size_t i) {
    return CellSum::over(sy, [&](size_t j) {
      const Plasma::Cell *line = f + (i * ny + j) * nz;
      return CellSum::over(sz, [line](size_t k) { return CellSum{{line[k].n, line[k].Px, line[k].Py, line[k].Pz}}; });
    });
  });
  return Plasma::Cell{s.v[0], s.v[1], s.v[2], s.v[3]};
}
