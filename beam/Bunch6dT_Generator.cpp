// The bunch generator driver: validation, sampling, correlations, dispersion and offsets.
#include "beam/Bunch6dT_Generator.hh"
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "beam/Bunch6dT_Generator_detail.hh"
#include "beam/QuasiRandom.hh"
#include "core/Constants.hh"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

using namespace generator_detail;

std::string normalize_distribution_name(const std::string &name)
{
  static const std::pair<const char *, const char *> spellings[] = {
      {"g", "gaussian"},          {"ga", "gaussian"},
      {"u", "uniform"},           {"un", "uniform"},
      {"uniform", "uniform"},     {"p", "parabola"},
      {"pa", "parabola"},         {"parabola", "parabola"},
      {"pl", "plateau"},          {"plateau", "plateau"},
      {"r", "radial-uniform"},    {"run", "radial-uniform"},
      {"radial-uniform", "radial-uniform"},
      {"radial-gaussian", "radial-gaussian"},
      {"rga", "radial-gaussian"}, {"2d", "radial-gaussian"},
      {"2d-gaussian", "radial-gaussian"},
      {"radial-parabola", "radial-parabola"},
      {"rpa", "radial-parabola"},
      {"radial-plateau", "radial-plateau"},
      {"rpl", "radial-plateau"},
      {"uniform-ellipsoid", "uniform-ellipsoid"},
      {"ue", "uniform-ellipsoid"},
      {"isotropic", "isotropic"}, {"is", "isotropic"},
      {"i", "isotropic"},         {"fd_300", "fd_300"},
      {"fd", "fd_300"},
  };
  for (const auto &[spelling, canonical] : spellings)
    if (name == spelling)
      return canonical;
  return "gaussian";
}

namespace {

// |(px, py, pz)| scaled by the largest magnitude, so that no square overflows.
double momentum_magnitude(double px, double py, double pz)
{
  const double m = std::max({std::fabs(px), std::fabs(py), std::fabs(pz)});
  if (m == 0.0)
    return 0.0;
  return m * std::sqrt((px / m) * (px / m) + (py / m) * (py / m) + (pz / m) * (pz / m));
}

double row_momentum(const MatrixNd &M, Eigen::Index i) { return momentum_magnitude(M(i, 1), M(i, 3), M(i, 5)); }

// A deviation in units of an rms spread; a zero spread has no deviation to scale.
double in_rms_units(double deviation, double rms) { return rms > 0 ? deviation / rms : 0.0; }

// The x-px, y-py and z-energy correlations.
bool apply_correlations(const Bunch6dT_Generator &g, MatrixNd &M)
{
  const double n = static_cast<double>(M.rows());
  const double mean_x = M.col(0).sum() / n, mean_y = M.col(2).sum() / n, mean_z = M.col(4).sum() / n;
  auto transverse_kick = [&](Eigen::Index i, double P) {
    if (g.cor_px != 0)
      M(i, 1) += in_rms_units(M(i, 0) - mean_x, g.sig_x) * g.cor_px * P / 1000.0;
    if (g.cor_py != 0)
      M(i, 3) += in_rms_units(M(i, 2) - mean_y, g.sig_y) * g.cor_py * P / 1000.0;
  };
  if (g.cor_ekin == 0) {
    for (Eigen::Index i = 0; i < M.rows(); ++i)
      transverse_kick(i, row_momentum(M, i));
    return true;
  }
  if (g.cathode) {
    HLV::error() << "it is not possible to introduce longitudinal correlation for zero bunch length\n";
    return false;
  }
  const double mass_keV = 1000.0 * g.mass;
  for (Eigen::Index i = 0; i < M.rows(); ++i) {
    const double P = row_momentum(M, i);
    transverse_kick(i, P);
    const double E = std::hypot(1000.0 * P, mass_keV);
    const double K = in_rms_units(M(i, 4) - mean_z, g.sig_z) * g.cor_ekin + (E - mass_keV);
    const double P_new = std::sqrt(2.0 * K * mass_keV + K * K) / 1000.0;
    const double pz2 = P_new * P_new - M(i, 1) * M(i, 1) - M(i, 3) * M(i, 3);
    if (!(pz2 >= 0)) {
      HLV::error() << "the energy is too low or energy spread to high to create chirp\n";
      return false;
    }
    M(i, 5) = std::sqrt(pz2);
  }
  return true;
}

// Shifts x and y in proportion to each particle's relative momentum deviation.
void apply_dispersion(const Bunch6dT_Generator &g, MatrixNd &M)
{
  const double n = static_cast<double>(M.rows());
  const double P0 = momentum_magnitude(M.col(1).sum() / n, M.col(3).sum() / n, M.col(5).sum() / n);
  if (!(P0 > 0))
    return;
  for (Eigen::Index i = 0; i < M.rows(); ++i) {
    const double dP = row_momentum(M, i) - P0;
    if (g.disp_x != 0)
      M(i, 0) += dP * g.disp_x / P0 * 1000.0;
    if (g.disp_y != 0)
      M(i, 2) += dP * g.disp_y / P0 * 1000.0;
  }
}

// A distribution that cannot be sampled (a table with a shape exponent of 0, or an
// infinite width) gives coordinates that are not numbers: such a bunch is no result.
bool columns_are_finite(const MatrixNd &M, std::initializer_list<int> columns)
{
  for (const int c : columns)
    if (!M.col(c).allFinite()) {
      HLV::error() << "the requested distributions give particle coordinates that are not finite\n";
      return false;
    }
  return true;
}

void apply_offsets(const Bunch6dT_Generator &g, MatrixNd &M)
{
  const std::pair<int, double> offsets[] = {
      {0, g.x_off}, {2, g.y_off}, {4, g.ref_zpos}, {9, g.ref_clock * HLV::ns}};
  for (const auto &[column, offset] : offsets)
    if (offset != 0)
      M.col(column).array() += offset;
}

} // namespace

MatrixNd make_bunch(Bunch6dT_Generator g, size_t N)
{
  if (!g.prepare_space_parameters(N))
    return MatrixNd();
  MatrixNd M = zero_matrix(N, 10);
  const MatrixNd R = g.noise_reduc ? qrand(N, 7, g.rand_generator) : randu(N, 7);
  sample_space_distribution(g, M, R);
  if (!columns_are_finite(M, {0, 2, 4, 9}))
    return MatrixNd();
  g.sig_x = M.get_std_column(0);
  g.sig_y = M.get_std_column(2);
  g.sig_z = M.get_std_column(4);
  g.sig_t = M.get_std_column(9) / HLV::ns;
  if (!g.prepare_momentum_parameters() || !sample_momentum_distribution(g, M, R) ||
      !columns_are_finite(M, {1, 3, 5}))
    return MatrixNd();
  g.nmacro = g.q_total * HLV::nC / static_cast<double>(N);
  M.col(6).setConstant(g.mass);
  M.col(7).setConstant(g.charge);
  M.col(8).setConstant(g.nmacro);
  if ((g.cor_px != 0 || g.cor_py != 0 || g.cor_ekin != 0) && !apply_correlations(g, M))
    return MatrixNd();
  if (g.disp_x != 0 || g.disp_y != 0)
    apply_dispersion(g, M);
  apply_offsets(g, M);
  return M;
}

Bunch6dT::Bunch6dT(const Bunch6dT_Generator &generator, size_t N) : Bunch6dT(make_bunch(generator, N)) {}

// A cathode bunch at S = ref_zpos: the slopes come from the momenta, t is the emission time.
Bunch6d::Bunch6d(const Bunch6dT_Generator &generator, size_t N)
{
  if (!generator.cathode) {
    HLV::error() << "Bunch6d() can only generate cathode-like beams\n";
    return;
  }
  const MatrixNd M = make_bunch(generator, N);
  MatrixNd rows = zero_matrix(static_cast<size_t>(M.rows()), 9);
  for (Eigen::Index i = 0; i < M.rows(); ++i) {
    const double px = M(i, 1), py = M(i, 3), pz = M(i, 5);
    rows.row(i) << M(i, 0), 1000.0 * px / pz, M(i, 2), 1000.0 * py / pz, M(i, 9), momentum_magnitude(px, py, pz),
        M(i, 6), M(i, 7), M(i, 8);
  }
  set_phase_space(rows);
  S = generator.ref_zpos;
}
