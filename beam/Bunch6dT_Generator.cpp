// The bunch generator driver: validation, sampling, correlations, dispersion and offsets.
#include "beam/Bunch6dT_Generator.hh"
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "beam/Bunch6dT_Generator_detail.hh"
#include "beam/PhaseSpaceInput.hh"
#include "beam/QuasiRandom.hh"
#include "beam/QuasiRandom_detail.hh"
#include "core/Constants.hh"
#include "core/LargeBlocks.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

using namespace generator_detail;

std::optional<std::string> known_distribution_name(const std::string &name)
{
  static const std::pair<const char *, const char *> spellings[] = {
      {"g", "gaussian"},          {"ga", "gaussian"},
      {"gaussian", "gaussian"},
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
  return std::nullopt;
}

std::string normalize_distribution_name(const std::string &name)
{
  return known_distribution_name(name).value_or("gaussian");
}

namespace generator_detail {

Uniforms::Uniforms(const Bunch6dT_Generator &g, size_t N)
{
  if (g.noise_reduc && qrand_sequence(g.rand_generator) == "halton")
    halton = halton_bases(uniform_dimensions);
  else
    drawn = g.noise_reduc ? qrand(N, uniform_dimensions, g.rand_generator) : randu(N, uniform_dimensions);
}

void Uniforms::fill(size_t i0, size_t i1, size_t d0, size_t d1, Tile &tile) const
{
  for (size_t d = d0; d < d1; ++d) {
    if (!halton.empty()) {
      halton_points(halton[d], i0, i1, &tile[0][d], uniform_dimensions);
      continue;
    }
    for (size_t i = i0; i < i1; ++i)
      tile[i - i0][d] = drawn(Eigen::Index(i), Eigen::Index(d));
  }
}

} // namespace generator_detail

namespace {

// |(px, py, pz)| scaled by the largest magnitude, so that no square overflows.
double momentum_magnitude(double px, double py, double pz)
{
  const double m = std::max({std::fabs(px), std::fabs(py), std::fabs(pz)});
  if (m == 0.0)
    return 0.0;
  return m * std::sqrt((px / m) * (px / m) + (py / m) * (py / m) + (pz / m) * (pz / m));
}

double particle_momentum(const ParticleT &q) { return momentum_magnitude(q.Px, q.Py, q.Pz); }

// The means of coordinates over the particles, each summed in particle order from the
// first particle on (as a matrix column is summed).
template <size_t K>
std::array<double, K> means(const ParticleT *p, size_t N, const std::array<double ParticleT::*, K> &fields)
{
  std::array<double, K> sum;
  for (size_t k = 0; k < K; ++k)
    sum[k] = p[0].*fields[k];
  for (size_t i = 1; i < N; ++i)
    for (size_t k = 0; k < K; ++k)
      sum[k] += p[i].*fields[k];
  for (double &s : sum)
    s /= static_cast<double>(N);
  return sum;
}

// The sample standard deviations (normalised by N − 1; 0 for one particle) of the three
// columns of N values in `columns`, summed in the order of MatrixNd::get_std_column.
std::array<double, 3> spreads(const double *columns, size_t N)
{
  std::array<double, 3> mean{}, sd{};
  if (N < 2)
    return sd;
  const double *c[3] = {columns, columns + N, columns + 2 * N};
  for (size_t k = 0; k < 3; ++k)
    mean[k] = c[k][0];
  for (size_t i = 1; i < N; ++i)
    for (size_t k = 0; k < 3; ++k)
      mean[k] += c[k][i];
  for (size_t k = 0; k < 3; ++k) {
    mean[k] /= static_cast<double>(N);
    const double d = c[k][0] - mean[k];
    sd[k] = d * d;
  }
  for (size_t i = 1; i < N; ++i)
    for (size_t k = 0; k < 3; ++k) {
      const double d = c[k][i] - mean[k];
      sd[k] += d * d;
    }
  for (double &s : sd)
    s = std::sqrt(s / static_cast<double>(N - 1));
  return sd;
}

// A deviation in units of an rms spread; a zero spread has no deviation to scale.
double in_rms_units(double deviation, double rms) { return rms > 0 ? deviation / rms : 0.0; }

// The x-px, y-py and z-energy correlations.
bool apply_correlations(const Bunch6dT_Generator &g, ParticleT *p, size_t N)
{
  const auto [mean_x, mean_y, mean_z] = means<3>(p, N, {&ParticleT::X, &ParticleT::Y, &ParticleT::Z});
  auto transverse_kick = [&](ParticleT &q, double P) {
    if (g.cor_px != 0)
      q.Px += in_rms_units(q.X - mean_x, g.sig_x) * g.cor_px * P / 1000.0;
    if (g.cor_py != 0)
      q.Py += in_rms_units(q.Y - mean_y, g.sig_y) * g.cor_py * P / 1000.0;
  };
  if (g.cor_ekin == 0) {
    for_each_row(N, [&](size_t i) {
      transverse_kick(p[i], particle_momentum(p[i]));
      return 0;
    });
    return true;
  }
  if (g.cathode)
    return fail("it is not possible to introduce longitudinal correlation for zero bunch length\n");
  const double mass_keV = 1000.0 * g.mass;
  const int failure = for_each_row(N, [&](size_t i) {
    ParticleT &q = p[i];
    const double P = particle_momentum(q);
    transverse_kick(q, P);
    const double E = std::hypot(1000.0 * P, mass_keV);
    const double K = in_rms_units(q.Z - mean_z, g.sig_z) * g.cor_ekin + (E - mass_keV);
    const double P_new = std::sqrt(2.0 * K * mass_keV + K * K) / 1000.0;
    const double pz2 = P_new * P_new - q.Px * q.Px - q.Py * q.Py;
    if (!(pz2 >= 0))
      return 1;
    q.Pz = std::sqrt(pz2);
    return 0;
  });
  return failure == 0 || fail("the energy is too low or energy spread to high to create chirp\n");
}

// Shifts x and y in proportion to each particle's relative momentum deviation.
void apply_dispersion(const Bunch6dT_Generator &g, ParticleT *p, size_t N)
{
  const auto [Px, Py, Pz] = means<3>(p, N, {&ParticleT::Px, &ParticleT::Py, &ParticleT::Pz});
  const double P0 = momentum_magnitude(Px, Py, Pz);
  if (!(P0 > 0))
    return;
  for_each_row(N, [&](size_t i) {
    ParticleT &q = p[i];
    const double dP = particle_momentum(q) - P0;
    if (g.disp_x != 0)
      q.X += dP * g.disp_x / P0 * 1000.0;
    if (g.disp_y != 0)
      q.Y += dP * g.disp_y / P0 * 1000.0;
    return 0;
  });
}

// Adds the offsets of the record; returns the earliest creation time of the particles as
// a Bunch6dT made from rows starts at it (NaN never counts; 0 for an unbounded earliest):
// chunk by chunk, the chunks' earliest then compared in order.
double finish_particles(const Bunch6dT_Generator &g, ParticleT *p, size_t N)
{
  const double t_off = g.ref_clock * HLV::ns;
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> earliest(std::max<size_t>(HLV::number_of_threads, 1), inf);
  parallel_for(earliest.size(), size_t(0), N, [&](size_t chunk, size_t i0, size_t i1) {
    double T = inf;
    for (size_t i = i0; i < i1; ++i) {
      ParticleT &q = p[i];
      if (g.x_off != 0)
        q.X += g.x_off;
      if (g.y_off != 0)
        q.Y += g.y_off;
      if (g.ref_zpos != 0)
        q.Z += g.ref_zpos;
      if (t_off != 0)
        q.t0 += t_off;
      if (T > q.t0)
        T = q.t0;
    }
    earliest[chunk] = T;
  });
  double T = inf;
  for (const double t : earliest)
    if (T > t)
      T = t;
  return std::isinf(T) ? 0.0 : T;
}

// An array of n doubles from the large-block cache: a generation soon after another
// finds its pages mapped.
struct Scratch {
  HLV::LargeBlockAllocator<double> allocator;
  size_t n;
  double *data;
  explicit Scratch(size_t n_) : n(n_), data(allocator.allocate(n_)) {}
  ~Scratch() { allocator.deallocate(data, n); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
};

// The N particles p of a record that passed prepare_space_parameters, and the bunch time;
// false after an error line.
bool generate_particles(Bunch6dT_Generator g, ParticleVector<ParticleT> &particles, size_t N, double &t)
{
  g.nmacro = g.q_total * HLV::nC / static_cast<double>(N);
  const Uniforms U(g, N);
  // x, y and the longitudinal coordinate of every particle, column by column: their
  // spreads are summed in particle order, on one thread, from compact columns.
  const Scratch sampled(3 * N);
  if (!sample_space_distribution(g, particles, N, U, sampled.data))
    return false;
  ParticleT *p = particles.data();
  const std::array<double, 3> sd = spreads(sampled.data, N);
  // The other longitudinal coordinate is 0 throughout: no spread.
  g.sig_x = sd[0], g.sig_y = sd[1];
  g.sig_z = g.cathode ? 0.0 : sd[2];
  g.sig_t = (g.cathode ? sd[2] : 0.0) / HLV::ns;
  if (!g.prepare_momentum_parameters() || !sample_momentum_distribution(g, p, N, U))
    return false;
  if ((g.cor_px != 0 || g.cor_py != 0 || g.cor_ekin != 0) && !apply_correlations(g, p, N))
    return false;
  if (g.disp_x != 0 || g.disp_y != 0)
    apply_dispersion(g, p, N);
  t = finish_particles(g, p, N);
  return true;
}

} // namespace

Bunch6dT::Bunch6dT(const Bunch6dT_Generator &generator, size_t N)
{
  Bunch6dT_Generator g = generator;
  if (!g.prepare_space_parameters(N))
    return;
  HLV::require_storage(N, sizeof(ParticleT));
  if (!generate_particles(g, particles, N, t))
    decltype(particles)().swap(particles);
}

MatrixNd make_bunch(Bunch6dT_Generator g, size_t N)
{
  const Bunch6dT b(g, N);
  if (b.size() == 0)
    return MatrixNd();
  MatrixNd M(static_cast<Eigen::Index>(N), 10);
  double *rows = M.data();
  const ParticleT *p = b.get_particles().data();
  parallel_for(HLV::number_of_threads, size_t(0), N, [=](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const ParticleT &q = p[i];
      double *r = rows + 10 * i;
      r[0] = q.X, r[1] = q.Px, r[2] = q.Y, r[3] = q.Py, r[4] = q.Z, r[5] = q.Pz;
      r[6] = q.mass, r[7] = q.Q, r[8] = q.N, r[9] = q.t0;
    }
  });
  return M;
}

// A cathode bunch at S = ref_zpos: the slopes come from the momenta, t is the emission time.
Bunch6d::Bunch6d(const Bunch6dT_Generator &generator, size_t N)
{
  if (!generator.cathode) {
    HLV::error() << "Bunch6d() can only generate cathode-like beams\n";
    return;
  }
  const Bunch6dT b(generator, N);
  const ParticleT *p = b.get_particles().data();
  MatrixNd rows(static_cast<Eigen::Index>(b.size()), 9);
  double *r = rows.data();
  parallel_for(HLV::number_of_threads, size_t(0), b.size(), [=](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const ParticleT &q = p[i];
      const double row[9] = {q.X,  1000.0 * q.Px / q.Pz, q.Y,  1000.0 * q.Py / q.Pz, q.t0,
                             momentum_magnitude(q.Px, q.Py, q.Pz), q.mass, q.Q, q.N};
      std::copy(row, row + 9, r + 9 * i);
    }
  });
  set_phase_space(rows);
  S = generator.ref_zpos;
}
