#include "plasma/CoolingForce.hh"

#include "beam/Distributions.hh"
#include "beam/QuasiRandom.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"
#include "element/InterruptibleBlocks.hh"
#include "plasma/DebugDump.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <valarray>
#include <vector>

namespace {

// The unmagnetized grid: each axis set by its own spread (uniform when that spread is 0,
// the degenerate case the mapping cannot scale).
CoolingForce::Axis axis_by_spread(double first, double last, double sigma, size_t n)
{
  return sigma > 0.0 ? CoolingForce::Axis::mapped(first, last, sigma, n) : CoolingForce::Axis::uniform(first, last, n);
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
  // A velocity on an end node may round to an index a hair beyond it, where the mesh
  // would give zero: the index is kept on the node.
  const double x = std::clamp(g.v_perp.index(std::fabs(v_perp)), 0.0, double(CoolingForce::rows - 1));
  const double y = std::clamp(g.v_par.index(v_par), 0.0, double(CoolingForce::columns - 1));
  return table(x, y);
}

// The electrons' longitudinal velocities, the only ones the magnetized models see:
// Halton points (the third dimension of a three-dimensional sequence) mapped through the
// inverse distribution of the unit normal density tabulated on [-5, 5], times sigma_par.
std::valarray<double> longitudinal_sample(size_t n, double D_ele_l)
{
  const MatrixNd U = qrand(n, 3, "halton");
  const MatrixNd G = gauss(1.0, 5.0, 1001);
  return randPDF(G, U, 2, false) * D_ele_l;
}

// The unmagnetized model: the average of u/|u|^3 over electrons with Gaussian velocities
// of spreads (sigma_perp, sigma_perp, sigma_par), which is the field of a Gaussian charge
// in velocity space.  From 1/|u| = (2/sqrt(pi)) Int_0^inf exp(-u^2 t^2) dt, with s = 2 t^2
// and a_j = 1 + sigma_j^2 s,
//   F_j(v) = (2 pi)^(-1/2) Int_0^inf ds s^(1/2) (v_j/a_j) (a_perp^2 a_par)^(-1/2)
//                                    exp(-(1/2) Sum_k v_k^2 s/a_k),
// a smooth integral, where an average over a sample of electrons meets the kernel's
// singularity: with 10^5 electrons its noise is tens of per cent where v_par is a fraction
// of sigma_par, and it needs a cut of the close encounters to stay finite at all.  In
// y = ln s the integrand is analytic in a strip around the real axis and falls off
// exponentially both ways, so the trapezoid rule converges geometrically: with steps of
// 1/4 from where s max(sigma, v)^2 is e^-30 to where s min(sigma)^2 is e^40 it holds to
// about 1e-12.  The nodes in s are shared by every entry of the table.
class GaussianAverage {
public:
  GaussianAverage(double sigma_r, double sigma_l, double v_max)
  {
    if (std::isnan(sigma_r) || std::isnan(sigma_l)) {
      nodes.push_back(Node{nan, nan, nan, nan, nan});
      return;
    }
    const double sigma_max = std::max(sigma_r, sigma_l), sigma_min = std::min(sigma_r, sigma_l);
    // A spread of 0 (electrons on a plane or a line) sets no scale of its own: a thousandth
    // of the other stands in for it.  With both 0 the grid has no extent and no entry is read.
    const double small = sigma_min > 0.0 ? sigma_min : 1e-3 * sigma_max;
    const double y0 = -30.0 - 2.0 * std::log(std::max(sigma_max, v_max)), y1 = 40.0 - 2.0 * std::log(small);
    if (!(y1 > y0 && std::isfinite(y1 - y0)))
      return;
    const size_t n = size_t((y1 - y0) / step) + 1;
    nodes.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      const double s = std::exp(y0 + double(k) * step), r = 1.0 / s;
      // a_j/s, so that no power of s overflows for the smallest spreads
      const double a_r = r + sigma_r * sigma_r, a_l = r + sigma_l * sigma_l;
      nodes.push_back(Node{step / std::sqrt(2.0 * pi) / (a_r * std::sqrt(a_l)), 0.5 / a_r, 0.5 / a_l,
                           r / a_r, r / a_l});
    }
  }

  StaticVector<2> operator()(double v_perp, double v_par) const
  {
    const double p2 = v_perp * v_perp, l2 = v_par * v_par;
    double perp = 0.0, par = 0.0;
    for (const Node &k : nodes) {
      const double w = k.weight * std::exp(-(p2 * k.half_s_r + l2 * k.half_s_l));
      perp += w * k.inv_a_r;
      par += w * k.inv_a_l;
    }
    return StaticVector<2>(v_perp * perp, v_par * par);
  }

private:
  static constexpr double step = 0.25, pi = 3.141592653589793;
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // One node s: the step's weight, s/(2 a_perp), s/(2 a_par), 1/a_perp, 1/a_par.
  struct Node {
    double weight, half_s_r, half_s_l, inv_a_r, inv_a_l;
  };
  std::vector<Node> nodes;
};

} // namespace

// The origin (n - 1) (-m0)/(m1 - m0) is exact at the two ends' common cases: 0 when first
// is 0, and (n - 1)/2 when first is -last (m0 = -m1: m1/(2 m1) is exactly 1/2).
CoolingForce::Axis CoolingForce::Axis::uniform(double first, double last, size_t n)
{
  const double span = last - first;
  return Axis{first, last, 0.0, span / double(n - 1), double(n - 1) * (-first / span), n};
}

CoolingForce::Axis CoolingForce::Axis::mapped(double first, double last, double scale, size_t n)
{
  const double m0 = std::asinh(first / scale), m1 = std::asinh(last / scale), span = m1 - m0;
  return Axis{first, last, scale, span / double(n - 1), double(n - 1) * (-m0 / span), n};
}

double CoolingForce::Axis::node(size_t i) const
{
  if (i == 0)
    return first;
  if (i + 1 == nodes)
    return last;
  const double m = (double(i) - origin) * step;
  return scale > 0.0 ? scale * std::sinh(m) : m;
}

double CoolingForce::Axis::index(double v) const
{
  return origin + (scale > 0.0 ? std::asinh(v / scale) : v) / step;
}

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
  const double V1 = 10.0 * std::max(sigma_r, sigma_l), V2 = 10.0 * sigma_l;
  grid_unmagnetized = {axis_by_spread(0.0, V1, sigma_r, rows), axis_by_spread(-V1, V1, sigma_l, columns)};
  grid_magnetized = {Axis::uniform(0.0, V2, rows), Axis::uniform(-V2, V2, columns)};
  table_unmagnetized.resize(rows, columns);
  table_magnetized_intermediate.resize(rows, columns);
  table_magnetized_large.resize(rows, columns);
  HLV::info() << "pre-computing the cooling force... " << std::flush;
  {
    const std::valarray<double> vz = longitudinal_sample(samples, sigma_l);
    const Sample e{&vz[0], samples, 1.0 / (0.01 * m * m)};
    const GaussianAverage unmagnetized(sigma_r, sigma_l, std::hypot(V1, V1));
    double par_m[columns];
    for (size_t j = 0; j < columns; ++j)
      par_m[j] = grid_magnetized.v_par.node(j);
    // One unit of work: one block of columns of one row of the magnetized pair (the
    // heavier, first), or one row of the unmagnetized table.  A unit takes milliseconds,
    // so that Ctrl-C is answered at once.
    constexpr size_t blocks_per_row = columns / block_columns;
    constexpr size_t units = rows * blocks_per_row;
    interruptible_blocks(HLV::number_of_threads, units + rows, [&](size_t, size_t unit) {
      if (unit >= units) {
        const size_t i = unit - units;
        const double v_perp = grid_unmagnetized.v_perp.node(i);
        for (size_t j = 0; j < columns; ++j)
          table_unmagnetized.elem(i, j) = unmagnetized(v_perp, grid_unmagnetized.v_par.node(j));
        return;
      }
      const size_t i = unit / blocks_per_row, j0 = (unit % blocks_per_row) * block_columns;
      const size_t entry = i * columns + j0;
      magnetized_block(e, grid_magnetized.v_perp.node(i), par_m + j0, table_magnetized_intermediate.data() + entry,
                       table_magnetized_large.data() + entry);
    });
  }
  keep_mirror_symmetry(table_magnetized_intermediate);
  keep_mirror_symmetry(table_magnetized_large);
  HLV::info() << "done!\n";
  if (plasma_debug::enabled())
    write_dumps();
}

// The average over the sample and its mirror image along the axis: at v_par the mirror
// image's average is the sample's at -v_par, mirrored.  Both entries of a pair are written
// from the same two numbers, so F_par(-v) is -F_par(v) to the bit.  (The unmagnetized
// table has the symmetry of its own.)
void CoolingForce::keep_mirror_symmetry(Table &table)
{
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < columns / 2; ++j) {
      StaticVector<2> &a = table.elem(i, j), &b = table.elem(i, columns - 1 - j);
      const double perp = 0.5 * (a[0] + b[0]), par = 0.5 * (a[1] - b[1]);
      a = StaticVector<2>(perp, par);
      b = StaticVector<2>(perp, -par);
    }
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
        const double vp = d.grid.v_perp.node(i), vl = d.grid.v_par.node(j);
        const StaticVector<2> F = (this->*d.table)(vp, vl), A = d.analytic(vp, vl);
        file.line({vp / d.scale, vl / d.scale, F[0], F[1], A[0], A[1], F[0] == 0.0 ? 0.0 : A[0] / F[0],
                   F[1] == 0.0 ? 0.0 : A[1] / F[1]},
                  6, true);
      }
  }
}
