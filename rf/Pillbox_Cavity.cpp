#include "rf/Pillbox_Cavity.hh"

#include "core/Settings.hh"
#include "element/InterruptibleBlocks.hh"
#include "rf/SharedTable.hh"

#include <gsl/gsl_sf_bessel.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using cplx = std::complex<double>;
constexpr size_t HALF_GRID = 101;   // nodes from the axis to the wall, per side

SharedTables<Pillbox_Cavity::Table> &pillbox_tables()
{
  static SharedTables<Pillbox_Cavity::Table> tables;
  return tables;
}

// The TM modes of the coefficient matrix a (rows m, columns n) in a pillbox at wave number
// k [1/mm] with cells of length L [mm].  Mode (m, n) has Ez = a cos(m theta) cos(kn z)
// F_m(kr r), kn = n pi / L, kr^2 = |k^2 - kn^2|; F = J where kn <= k (kc^2 = kr^2), else the
// evanescent F = I (kc^2 = -kr^2).  From Maxwell's equations with the time factor
// e^(i psi): E_t = grad_t(dEz/dz) / kc^2 and B_t = -i (k / c) z x grad_t(Ez) / kc^2.
//
// The sum is taken along lines of constant (x, y): the Bessel factors depend on r only, so
// a line evaluates them once for all its z and all its rows (row m takes the orders m - 1,
// m and m + 1, which neighbouring rows take too), and the z factors cos(kn z), sin(kn z)
// are formed once per table.  Every node adds its modes in the same order with the same
// products whatever the line, so a table node and the sum at one point agree to the bit.
class PillboxModes {
public:
  PillboxModes(const MatrixNd &a, double k, double L, double Ncells) : a(a), k(k), L(L), Ncells(Ncells)
  {
    for (Eigen::Index n = 0; n < a.cols(); ++n) {
      const double kn = n * M_PI / L;
      kr.push_back(std::sqrt(std::fabs(k * k - kn * kn)));
      ordinary.push_back(k >= kn);
    }
  }

  // cos(kn z) and sin(kn z) of every column n at each of the nz values z: entry n nz + l.
  struct AxialFactors {
    size_t nz = 0;
    std::vector<double> c, s;
  };
  AxialFactors axial(size_t nz, const std::function<double(size_t)> &z_of) const
  {
    AxialFactors f{nz, std::vector<double>(a.cols() * nz), std::vector<double>(a.cols() * nz)};
    for (Eigen::Index n = 0; n < a.cols(); ++n)
      for (size_t l = 0; l < nz; ++l) {
        double z = z_of(l);
        if (Ncells < 0.0)
          z += 0.5 * L;
        const double kn = n * M_PI / L;
        f.c[n * nz + l] = std::cos(kn * z);
        f.s[n * nz + l] = std::sin(kn * z);
      }
    return f;
  }

  // Sums along one line; its storage is reused from line to line.
  class Line {
  public:
    explicit Line(size_t nz) : sums(5 * nz), nz(nz) {}

    // The sum at (x, y) and the l-th z of the factors, for l < nz, passed as
    // node(l, E, B).
    template <typename NodeSink>
    void evaluate(const PillboxModes &modes, double x, double y, const AxialFactors &axial, NodeSink &&node)
    {
      std::fill(sums.begin(), sums.end(), 0.0);
      double *Ez = sums.data(), *Er = Ez + nz, *Et = Er + nz, *Br = Et + nz, *Bt = Br + nz;
      modes.accumulate(x, y, axial, radial, Ez, Er, Et, Br, Bt);
      const cplx minus_i(0.0, -1.0);
      for (size_t l = 0; l < nz; ++l)
        node(l, RF_Field::ComplexVector(x * Er[l] - y * Et[l], y * Er[l] + x * Et[l], Ez[l]),
             RF_Field::ComplexVector(minus_i * (x * Br[l] - y * Bt[l]), minus_i * (y * Br[l] + x * Bt[l]), 0.0));
    }

  private:
    std::vector<double> sums;   // Ez, Er, Et, Br, Bt, each nz long; transverse ones per unit r
    std::vector<double> radial; // the line's Bessel factors
    size_t nz;
  };

  size_t count() const { return static_cast<size_t>(a.size()); }

  RF_Field::ComplexField at(double x, double y, double z) const
  {
    RF_Field::ComplexField out;
    Line(1).evaluate(*this, x, y, axial(1, [z](size_t) { return z; }),
                     [&out](size_t, const RF_Field::ComplexVector &E, const RF_Field::ComplexVector &B) { out = {E, B}; });
    return out;
  }

private:
  // F_o(r kr_n) of the orders o = 0 .. rows of every column n, entry n (rows + 1) + o, where
  // the argument is not tiny (elsewhere the factors have their limits).
  void bessel_factors(double r, std::vector<double> &F) const
  {
    const auto orders = static_cast<int>(a.rows()) + 1;
    F.resize(static_cast<size_t>(a.cols() * orders));
    for (Eigen::Index n = 0; n < a.cols(); ++n) {
      const double X = r * kr[n];
      if (std::fabs(X) > RF_TINY_BESSEL_ARGUMENT)
        for (int o = 0; o < orders; ++o)
          F[n * orders + o] = ordinary[n] ? gsl_sf_bessel_Jn(o, X) : gsl_sf_bessel_In(o, X);
    }
  }

  // Adds each mode at (x, y) to the sums of every z of the line.  The sums and the factors
  // never overlap; saying so lets the z loop use the vector unit.
  void accumulate(double x, double y, const AxialFactors &axial, std::vector<double> &radial, double *__restrict Ez,
                  double *__restrict Er, double *__restrict Et, double *__restrict Br, double *__restrict Bt) const
  {
    const size_t nz = axial.nz;
    const double r = std::hypot(x, y), theta = std::atan2(y, x);
    bessel_factors(r, radial);
    const Eigen::Index orders = a.rows() + 1;
    for (Eigen::Index m = 0; m < a.rows(); ++m) {
      const double Cm = std::cos(m * theta), Sm = std::sin(m * theta);
      for (Eigen::Index n = a.cols() - 1; n >= 0; --n) {
        const double kn = n * M_PI / L, X = r * kr[n];
        const double sigma = ordinary[n] ? 1.0 : -1.0;   // sign of kc^2
        double V = 0.0, Q = 0.0, U = 0.0;                 // F_m, F_m' / X, m F_m / X^2
        if (std::fabs(X) > RF_TINY_BESSEL_ARGUMENT) {
          const double *F = radial.data() + n * orders + m;
          // Order -1 of row 0: J_-1 = -J_1, I_-1 = I_1.
          const double below = m > 0 ? F[-1] : ordinary[n] ? -F[1] : F[1], above = F[1];
          V = F[0];
          if (ordinary[n]) {
            Q = (below - above) / (2.0 * X);
            U = (below + above) / (2.0 * X);
          } else {
            Q = (below + above) / (2.0 * X);
            U = (below - above) / (2.0 * X);
          }
        } else if (m == 0) {
          V = 1.0;
          Q = -0.5 * sigma;
        } else if (m == 2) {
          Q = U = 0.25;
        }
        const double amplitude = a(m, n), Ec = amplitude * kn, Bc = amplitude * k / RF_C_M_PER_S;
        const double *__restrict cz = axial.c.data() + n * nz, *__restrict sz = axial.s.data() + n * nz;
        for (size_t l = 0; l < nz; ++l) {
          const double c = cz[l], s = sz[l];
          Ez[l] += amplitude * c * Cm * V;
          Er[l] += -sigma * Ec * s * Cm * Q;
          Et[l] += sigma * Ec * s * Sm * U;
          Bt[l] += sigma * Bc * c * Cm * Q;
          Br[l] += sigma * Bc * c * Sm * U;
        }
      }
    }
  }

  const MatrixNd &a;
  double k, L, Ncells;
  std::vector<double> kr;
  std::vector<bool> ordinary;
};

// Every node of the table t over [-R, R]^2 x [0, Lz] [mm]: the mode sum at its point.
// The (x, y) lines are handed out in small blocks to whichever thread asks next: a thread
// held up (lines of costlier Bessel functions, a core taken by another process) no longer
// holds up the whole fill.  A line is Nz contiguous nodes, assembled in the cache and
// streamed out whole.  A fill of many modes takes a minute: a Ctrl-C stops it between two
// blocks, and the table, never registered, is dropped.  So a block holds up to 32 lines, or
// fewer, of about 2 10^6 mode-node terms in all (some milliseconds; a line's Bessel
// functions cost about as much as 200 of its nodes).
void fill_table(Pillbox_Cavity::Table &t, const PillboxModes &modes, double R, double Lz)
{
  using Node = Pillbox_Cavity::Node;
  const size_t ny = t.size2(), Nz = t.size3();
  const double dz = Nz > 1 ? Lz / static_cast<double>(Nz - 1) : 0.0;
  const auto axial = modes.axial(Nz, [dz](size_t l) { return static_cast<double>(l) * dz; });
  Node *nodes = t.data();
  const size_t line_terms = std::max<size_t>(modes.count(), 1) * (Nz + 200);
  const size_t lines = t.size1() * ny, lines_per_block = std::clamp<size_t>(2000000 / line_terms, 1, 32);
  const size_t blocks = (lines + lines_per_block - 1) / lines_per_block;
  const size_t threads = std::min(std::max<size_t>(HLV::number_of_threads, 1), blocks);
  struct Scratch {
    PillboxModes::Line line;
    std::vector<Node> column;
  };
  std::vector<Scratch> scratch;
  scratch.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    scratch.push_back({PillboxModes::Line(Nz), std::vector<Node>(Nz)});
  interruptible_blocks(threads, blocks, [&](size_t thread, size_t b) {
    auto &[line, column] = scratch[thread];
    for (size_t q = b * lines_per_block; q < std::min(lines, (b + 1) * lines_per_block); ++q) {
      const double x = (static_cast<double>(q / ny) - HALF_GRID) * R / HALF_GRID;
      const double y = (static_cast<double>(q % ny) - HALF_GRID) * R / HALF_GRID;
      line.evaluate(modes, x, y, axial,
                    [&column](size_t l, const RF_Field::ComplexVector &E, const RF_Field::ComplexVector &B) {
                      column[l] = Node(E[0], E[1], E[2], B[0], B[1]);
                    });
      stream_values(nodes + q * Nz, column.data(), Nz);
    }
    end_streaming();
  });
}

} // namespace

Pillbox_Cavity::Pillbox_Cavity() : RF_Field(0.0)
{
  nsteps = 10;
  end_fields = true;
}

Pillbox_Cavity::Pillbox_Cavity(const MatrixNd &coefficients_, double frequency, double cell_length_, double Ncells_)
  : RF_Field(frequency), cell_length(1000.0 * cell_length_), radius(rf_structure_radius(get_frequency())),
    Ncells(Ncells_)
{
  init_structure(Ncells, radius);
  set_coefficients(coefficients_);
  set_z1(-1.0);
}

void Pillbox_Cavity::set_coefficients(const MatrixNd &c)
{
  rf_set_and_rebuild(coefficients, c, [this] { init_field(); });
}

void Pillbox_Cavity::set_cell_length(double L)
{
  rf_set_and_rebuild(cell_length, 1000.0 * L, [this] { init_field(); });
  z1 = z0 + cell_length;
}

RF_Field::ComplexField Pillbox_Cavity::get_field_analytic(double x, double y, double z) const
{
  return PillboxModes(coefficients, omega, cell_length, Ncells).at(x, y, z);
}

// The table of coefficients / scale, found or filled; the element keeps its former table
// when filling fails.
void Pillbox_Cavity::init_field()
{
  const std::vector<double> values(coefficients.data(), coefficients.data() + coefficients.size());
  const double s = table_scale(values);
  TableKey key{static_cast<double>(coefficients.rows()), static_cast<double>(coefficients.cols()),
               get_frequency(), Ncells, cell_length};
  for (const double v : values) key.push_back(v / s);
  const size_t Nz = rf_structure_z_nodes(Ncells);
  const double R = radius, Lz = rf_structure_full_length(Ncells, cell_length);
  table = pillbox_tables().find_or_build(key, [&] {
    const MatrixNd normalised = coefficients / s;
    const PillboxModes modes(normalised, omega, cell_length, Ncells);
    auto t = std::make_shared<Table>(2 * HALF_GRID + 1, 2 * HALF_GRID + 1, Nz);
    fill_table(*t, modes, R, Lz);
    return t;
  });
  scale = s;
}

template <typename T>
RF_FieldOf<T> Pillbox_Cavity::evaluate(double x, double y, double z, double t) const
{
  if (t0_warning_due())
    warn_t0_unset("Pillbox_Cavity");
  RF_FieldOf<T> out;
  if (rf_structure_outside(x, y, z, z0, z1, radius, out))
    return out;
  auto &[E, B] = out;
  for (size_t m = 0; m < 3; ++m) B[m] = static_Bfield[m];
  if (!table)
    return out;
  const cplx F = scale * structure_phase_factor(t);
  const size_t Nz = table->size3();
  const double Lz = rf_structure_full_length(Ncells, cell_length);
  const double u = (radius + x) * HALF_GRID / radius, v = (radius + y) * HALF_GRID / radius;
  const double w = z * static_cast<double>(rf_mesh_intervals(Nz)) / Lz;
  const Node value = (*table)(u, v, w);
  E[2] = rf_scaled<T>(F, value[2]);
  if (x != 0.0 || y != 0.0) {
    E[0] = rf_scaled<T>(F, value[0]);
    E[1] = rf_scaled<T>(F, value[1]);
    B[0] += rf_scaled<T>(F, value[3]);
    B[1] += rf_scaled<T>(F, value[4]);
  }
  return out;
}

HLV_RF_FIELD_FROM_EVALUATE(, Pillbox_Cavity)
