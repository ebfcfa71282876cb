#include "plasma/CoolingForce.hh"

#include "beam/Distributions.hh"
#include "beam/QuasiRandom.hh"
#include "core/Messages.hh"
#include "core/ParallelBlocks.hh"
#include "core/Settings.hh"
#include "plasma/DebugDump.hh"

#include <algorithm>
#include <cmath>
#include <valarray>

namespace {

// n nodes from first to last, the end points exact; the step is node 1 minus node 0.
CoolingForce::Axis axis(double first, double last, size_t n)
{
  const double second = ((double(n) - 2.0) * first + last) / double(n - 1);
  return CoolingForce::Axis{first, last, second - first};
}

double node(const CoolingForce::Axis &a, size_t i, size_t n)
{
  return ((double(n - 1) - double(i)) * a.first + double(i) * a.last) / double(n - 1);
}

CoolingForce::Grid grid_up_to(double V)
{
  return {axis(0.0, V, CoolingForce::rows), axis(-V, V, CoolingForce::columns)};
}

// The table inside its grid, the analytic form outside it (and on a grid of no extent,
// whose step would make no index).  NaN fails every test: it goes to the analytic form,
// which keeps it.
template <typename Analytic>
StaticVector<2> lookup(const CoolingForce::Table &table, const CoolingForce::Grid &g, double v_perp, double v_par,
                       Analytic analytic)
{
  const bool inside = std::fabs(v_perp) <= g.v_perp.last && g.v_par.first <= v_par && v_par <= g.v_par.last &&
                      g.v_perp.step > 0.0 && g.v_par.step > 0.0;
  if (!inside)
    return analytic(v_perp, v_par);
  // A velocity on the last node may round to an index a hair beyond it, where the mesh
  // would give zero: the index is kept on the node.
  const double x = std::min((v_perp - g.v_perp.first) / g.v_perp.step, double(CoolingForce::rows - 1));
  const double y = std::min((v_par - g.v_par.first) / g.v_par.step, double(CoolingForce::columns - 1));
  return table(x, y);
}

// The electron velocity sample: Halton points mapped through the inverse distribution of
// the unit normal density tabulated on [-5, 5], scaled by the spreads.
struct VelocitySample {
  std::valarray<double> vx, vy, vz;

  VelocitySample(size_t n, double D_ele_r, double D_ele_l)
  {
    const MatrixNd U = qrand(n, 3, "halton");
    const MatrixNd G = gauss(1.0, 5.0, 1001);
    vx = randPDF(G, U, 0, false) * D_ele_r;
    vy = randPDF(G, U, 1, false) * D_ele_r;
    vz = randPDF(G, U, 2, false) * D_ele_l;
  }
};

} // namespace

StaticVector<2> CoolingForce::coulomb_form(double v_perp, double v_par)
{
  if (v_perp == 0.0 && v_par == 0.0)
    return StaticVector<2>();
  const double r = std::hypot(v_perp, v_par), r3 = r * r * r;
  return StaticVector<2>(v_perp / r3, v_par / r3);
}

StaticVector<2> CoolingForce::magnetized_large_form(double v_perp, double v_par)
{
  if (v_perp == 0.0 && v_par == 0.0)
    return StaticVector<2>();
  const double r = std::hypot(v_perp, v_par), r2 = r * r, r5 = r2 * r2 * r;
  return StaticVector<2>(v_perp * (v_perp * v_perp - v_par * v_par) / (2.0 * r5), v_perp * v_perp * v_par / r5);
}

StaticVector<2> CoolingForce::cooling_force_unmagnetized(double v_perp, double v_par) const
{
  return lookup(table_unmagnetized, grid_unmagnetized, v_perp, v_par, coulomb_form);
}

StaticVector<2> CoolingForce::cooling_force_magnetized_intermediate(double v_perp, double v_par) const
{
  return lookup(table_magnetized_intermediate, grid_magnetized, v_perp, v_par, coulomb_form);
}

StaticVector<2> CoolingForce::cooling_force_magnetized_large(double v_perp, double v_par) const
{
  return lookup(table_magnetized_large, grid_magnetized, v_perp, v_par, magnetized_large_form);
}

void CoolingForce::init_cooling_force(double sigma_r, double sigma_l, size_t samples)
{
  samples = std::max<size_t>(samples, 1);
  using namespace cooling_force_kernels;
  D_ele_r = sigma_r;
  D_ele_l = sigma_l;
  const double m = std::min(sigma_r, sigma_l);
  grid_unmagnetized = grid_up_to(10.0 * std::max(sigma_r, sigma_l));
  grid_magnetized = grid_up_to(10.0 * sigma_l);
  table_unmagnetized.resize(rows, columns);
  table_magnetized_intermediate.resize(rows, columns);
  table_magnetized_large.resize(rows, columns);
  HLV::info() << "pre-computing the cooling force... " << std::flush;
  {
    const VelocitySample v(samples, sigma_r, sigma_l);
    const Sample e{&v.vx[0], &v.vy[0], &v.vz[0], samples, 1.0 / (0.01 * m * m)};
    double par_u[columns], par_m[columns];
    for (size_t j = 0; j < columns; ++j) {
      par_u[j] = node(grid_unmagnetized.v_par, j, columns);
      par_m[j] = node(grid_magnetized.v_par, j, columns);
    }
    // One unit of work: one block of columns of one row, of the magnetized pair (the
    // heavier, first) or of the unmagnetized table.
    constexpr size_t blocks_per_row = columns / block_columns;
    constexpr size_t units = rows * blocks_per_row;
    parallel_blocks(HLV::number_of_threads, 2 * units, [&](size_t, size_t unit) {
      const bool magnetized = unit < units;
      const size_t i = (unit % units) / blocks_per_row, j0 = (unit % blocks_per_row) * block_columns;
      const size_t entry = i * columns + j0;
      if (magnetized)
        magnetized_block(e, node(grid_magnetized.v_perp, i, rows), par_m + j0,
                         table_magnetized_intermediate.data() + entry, table_magnetized_large.data() + entry);
      else
        unmagnetized_block(e, node(grid_unmagnetized.v_perp, i, rows), par_u + j0, table_unmagnetized.data() + entry);
    });
  }
  HLV::info() << "done!\n";
  if (plasma_debug::enabled())
    write_dumps();
}

void CoolingForce::write_dumps() const
{
  HLV::info() << "saving the cooling force on file 'cooling_force_[un]magnetized.txt'\n";
  struct Dump {
    const char *name;
    const Grid &grid;
    double scale;
    StaticVector<2> (CoolingForce::*table)(double, double) const;
    StaticVector<2> (*analytic)(double, double);
  };
  const Dump dumps[3] = {
      {"cooling_force_unmagnetized.txt", grid_unmagnetized, D_ele_r, &CoolingForce::cooling_force_unmagnetized,
       coulomb_form},
      {"cooling_force_magnetized_large.txt", grid_magnetized, D_ele_l, &CoolingForce::cooling_force_magnetized_large,
       magnetized_large_form},
      {"cooling_force_magnetized_intermediate.txt", grid_magnetized, D_ele_l,
       &CoolingForce::cooling_force_magnetized_intermediate, coulomb_form}};
  for (const Dump &d : dumps) {
    plasma_debug::DumpFile file(d.name);
    if (!file.is_open())
      continue;
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < columns; ++j) {
        const double vp = node(d.grid.v_perp, i, rows), vl = node(d.grid.v_par, j, columns);
        const StaticVector<2> F = (this->*d.table)(vp, vl), A = d.analytic(vp, vl);
        file.line({vp / d.scale, vl / d.scale, F[0], F[1], A[0], A[1], F[0] == 0.0 ? 0.0 : A[0] / F[0],
                   F[1] == 0.0 ? 0.0 : A[1] / F[1]},
                  6, true);
      }
  }
}
