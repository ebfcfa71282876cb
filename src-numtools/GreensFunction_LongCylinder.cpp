// Inside a grounded round pipe of radius R: the free-space cell term plus the (negative)
// image correction C = G_pipe - 1/(4 pi r) of an on-axis source, taken at the node.  C is
// smooth and harmonic inside the pipe, so the sum vanishes at rho = R and decays like
// exp(-j_1 |z|/R).  Two exact forms of C are used where each converges fast:
//   |z| >= R/2: the pipe's mode series, sum_n J0(k_n rho) exp(-k_n |z|)/(2 pi j_n R J1(j_n)^2),
//               less the free-space term;
//   |z| <  R/2: -(1/(2 pi^2 R)) int_0^inf K0(u) I0(u rho/R)/I0(u) cos(u z/R) du.
// Nodes outside the pipe (rho > R, only ever between particles that left it) take the
// correction of the wall, rho = R.  A coasting beam adds the periodic copies of the
// source, the free part as in free space and the correction for each of them.  The images
// behind a plane across the pipe are the same kernel at the images' displacements.
#include "src-numtools/GreensFunction.hh"

#include "core/StaticVector.hh"

#include <gsl/gsl_sf_bessel.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace GreensFunction {

namespace {

constexpr int n_modes = 40;
constexpr int n_images = 8;

// Quadrature of the integral over u in [0, 45]: [0, 1] through u = v^4 (which tames the
// logarithm of K0 at 0), then unit panels; 8 Gauss-Legendre points each.
struct Quadrature {
  std::vector<double> u, w;
  Quadrature()
  {
    static const double x[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363};
    static const double g[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
    auto panel = [&](double a, double b, bool quartic) {
      for (int s = -1; s <= 1; s += 2)
        for (int q = 0; q < 4; ++q) {
          const double t = 0.5 * (a + b) + s * x[q] * 0.5 * (b - a), wt = g[q] * 0.5 * (b - a);
          u.push_back(quartic ? t * t * t * t : t);
          w.push_back(quartic ? wt * 4.0 * t * t * t : wt);
        }
    };
    for (int p = 0; p < 4; ++p)
      panel(p * 0.25, (p + 1) * 0.25, true);
    for (int p = 1; p < 45; ++p)
      panel(p, p + 1, false);
  }
};

class PipeCorrection {
public:
  PipeCorrection(double R, size_t n_rho, std::vector<double> z_values)
    : R(R), z_values(std::move(z_values)), rho(n_rho), integral_table(n_rho * quadrature().u.size()),
      series_table(n_rho * n_modes), z_table(this->z_values.size() * quadrature().u.size())
  {
    for (int n = 0; n < n_modes; ++n) {
      const double j = gsl_sf_bessel_zero_J0(unsigned(n + 1)), J1 = gsl_sf_bessel_J1(j);
      k[n] = j / R;
      coef[n] = 1.0 / (2.0 * pi * j * R * J1 * J1);
    }
  }

  size_t rho_count() const { return rho.size(); }
  size_t z_count() const { return z_values.size(); }

  // The factors of one wall distance: column c of the tables.
  void set_rho(size_t c, double wall_distance)
  {
    const Quadrature &q = quadrature();
    const double r = std::min(wall_distance, R);
    rho[c] = r;
    double *A = &integral_table[c * q.u.size()];
    for (size_t i = 0; i < q.u.size(); ++i) {
      const double u = q.u[i];
      // K0(u) I0(u r/R)/I0(u) from the scaled functions, whose exponentials combine into one.
      A[i] = q.w[i] * gsl_sf_bessel_K0_scaled(u) / gsl_sf_bessel_I0_scaled(u) * gsl_sf_bessel_I0_scaled(u * r / R) *
             std::exp(-u * (2.0 - r / R));
    }
    double *J = &series_table[c * n_modes];
    for (int n = 0; n < n_modes; ++n)
      J[n] = coef[n] * gsl_sf_bessel_J0(k[n] * r);
  }

  // The factors of one longitudinal distance: the mode exponentials or the cosines.
  void set_z(size_t zi)
  {
    const Quadrature &q = quadrature();
    const double az = std::fabs(z_values[zi]);
    double *Z = &z_table[zi * q.u.size()];
    if (uses_series(zi))
      for (int n = 0; n < n_modes; ++n)
        Z[n] = std::exp(-k[n] * az);
    else
      for (size_t i = 0; i < q.u.size(); ++i)
        Z[i] = std::cos(q.u[i] * az / R);
  }

  double operator()(size_t c, size_t zi) const
  {
    const Quadrature &q = quadrature();
    const double *Z = &z_table[zi * q.u.size()];
    if (uses_series(zi)) {
      const double *J = &series_table[c * n_modes];
      double sum = 0.0;
      for (int n = 0; n < n_modes; ++n)
        sum += J[n] * Z[n];
      return sum - 1.0 / (four_pi * hypot2(rho[c], z_values[zi]));
    }
    const double *A = &integral_table[c * q.u.size()];
    double sum = 0.0;
    for (size_t i = 0; i < q.u.size(); ++i)
      sum += A[i] * Z[i];
    return -sum / (2.0 * pi * pi * R);
  }

private:
  static constexpr double pi = std::numbers::pi;
  static const Quadrature &quadrature()
  {
    static const Quadrature q;
    return q;
  }
  bool uses_series(size_t zi) const { return std::fabs(z_values[zi]) >= 0.5 * R; }

  double R;
  std::vector<double> z_values, rho;
  double k[n_modes], coef[n_modes];
  std::vector<double> integral_table, series_table, z_table;
};

// The pipe kernel at the nodes (i hx, j hy, z0 + k hz) of the computed range, k < mz,
// written by `fill`: the free-space part, and the correction of the source (coasting: of
// its copies too, at the displacement taken in [-Lz/2, Lz/2]).
template <typename Fill>
void fill_pipe(IntegratedCoulomb_LongCylinder kind, KernelMesh &mesh, size_t mz, double hx, double hy, double hz,
               double z0, double Lz, BlockRunner run, Fill fill)
{
  const size_t mx = mesh.size1() / 2 + 1, my = mesh.size2() / 2 + 1;
  const bool coasting = Lz != 0.0;
  // z of plane k, then (coasting) of its copies: entry k * copies + 2n - 1 at z + n Lz and
  // 2n at z - n Lz.
  const size_t copies = coasting ? 2 * n_images + 1 : 1;
  std::vector<double> z_values(mz * copies);
  for (size_t k = 0; k < mz; ++k) {
    const double z = coasting ? principal_displacement(z0 + double(k) * hz, Lz) : z0 + double(k) * hz;
    z_values[k * copies] = z;
    for (int n = 1; coasting && n <= n_images; ++n) {
      z_values[k * copies + 2 * n - 1] = z + n * std::fabs(Lz);
      z_values[k * copies + 2 * n] = z - n * std::fabs(Lz);
    }
  }
  PipeCorrection correction(kind.radius, mx * my, std::move(z_values));
  parallel_line_blocks(mx * my + correction.z_count(), run, [&](size_t a, size_t b) {
    for (size_t c = a; c < b; ++c)
      if (c < mx * my)
        correction.set_rho(c, hypot2(double(c / my) * hx, double(c % my) * hy));
      else
        correction.set_z(c - mx * my);
  });
  const FreeSpaceCells cells(mx, my, mz, hx, hy, hz, z0, Lz, run);
  fill(mesh, [&](size_t i, size_t j, size_t k) {
    double value = cells(i, j, k);
    for (size_t e = 0; e < copies; ++e)
      value += correction(i * my + j, k * copies + e);
    return value;
  }, run);
}

} // namespace

template <>
void compute_mesh(IntegratedCoulomb_LongCylinder kind, KernelMesh &mesh, double hx, double hy, double hz, double Lz,
                  BlockRunner run)
{
  fill_pipe(kind, mesh, mesh.size3() / 2 + 1, hx, hy, hz, 0.0, Lz, run,
            [](KernelMesh &m, const auto &value, BlockRunner r) { fill_mirrored(m, value, r); });
}

template <>
void compute_shifted_mesh(IntegratedCoulomb_LongCylinder kind, KernelMesh &mesh, double hx, double hy, double hz,
                          double z0, double Lz, BlockRunner run)
{
  fill_pipe(kind, mesh, mesh.size3(), hx, hy, hz, z0, Lz, run,
            [](KernelMesh &m, const auto &value, BlockRunner r) { fill_shifted(m, value, r); });
}

} // namespace GreensFunction
