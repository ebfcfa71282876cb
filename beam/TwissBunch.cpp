// Matched bunches from Twiss parameters.  All deviates are drawn on the calling thread in
// particle order, so a fixed seed of the global engine reproduces the bunch.
#include "beam/TwissBunch.hh"
#include "beam/Bunch6dT.hh"
#include "beam/Bunch6d_common.hh"
#include "beam/Distributions.hh"
#include "beam/QuasiRandom.hh"
#include "core/Messages.hh"
#include "core/Random.hh"
#include "core/Storage.hh"

#include <cmath>
#include <utility>
#include <valarray>
#include <vector>

using bunch_detail::KahanSum;

namespace {

// Below this cut (in sigma) rejection sampling of a Gaussian would practically not end.
constexpr double smallest_gaussian_cut = 0.1;

bool gaussian_cut_is_usable(double cut)
{
  if (cut > 0 && cut < smallest_gaussian_cut) {
    HLV::error() << "a gaussian cut of " << cut << " sigma is too small to sample: use 0 for no cut or at least "
                 << smallest_gaussian_cut << " sigma\n";
    return false;
  }
  return true;
}

// Twiss parameters that describe no beam: a value that is not finite, a negative emittance
// or beta, or a plane with an emittance but no beta to spread it over (a longitudinal
// beta counts only when neither spread is given).  An error line names the first such
// value; a plane with neither emittance nor beta is a plane without spread.
template <typename Twiss>
bool twiss_describes_a_beam(const Twiss &tw, const char *sigma_l_name, double sigma_l, const char *sigma_p_name,
                            double sigma_p)
{
  const std::pair<const char *, double> values[] = {
    {"emitt_x", tw.emitt_x}, {"emitt_y", tw.emitt_y}, {"emitt_z", tw.emitt_z}, {"alpha_x", tw.alpha_x},
    {"alpha_y", tw.alpha_y}, {"alpha_z", tw.alpha_z}, {"beta_x", tw.beta_x},   {"beta_y", tw.beta_y},
    {"beta_z", tw.beta_z},   {sigma_l_name, sigma_l}, {sigma_p_name, sigma_p}, {"disp_x", tw.disp_x},
    {"disp_px", tw.disp_px}, {"disp_y", tw.disp_y},   {"disp_py", tw.disp_py}, {"disp_z", tw.disp_z}};
  const struct {
    const char *emittance_name, *beta_name;
    double emittance, beta;
    bool beta_used;
  } planes[] = {{"emitt_x", "beta_x", tw.emitt_x, tw.beta_x, true},
                {"emitt_y", "beta_y", tw.emitt_y, tw.beta_y, true},
                {"emitt_z", "beta_z", tw.emitt_z, tw.beta_z, sigma_l == 0 && sigma_p == 0}};
  const auto refuse = [](const char *name, double value, const char *why) {
    HLV::error() << "the Twiss parameters cannot describe a beam: " << name << " = " << value << " (" << why
                 << ")\n";
    return false;
  };
  for (const auto &[name, value] : values)
    if (!std::isfinite(value))
      return refuse(name, value, "not a finite number");
  for (const auto &plane : planes) {
    if (plane.emittance < 0)
      return refuse(plane.emittance_name, plane.emittance, "an emittance cannot be negative");
    if (plane.beta < 0 || (plane.beta_used && plane.beta == 0 && plane.emittance > 0))
      return refuse(plane.beta_name, plane.beta, "a beta must be positive where there is an emittance");
  }
  return true;
}

bool twiss_describes_a_beam(const Bunch6d_twiss &tw)
{
  return twiss_describes_a_beam(tw, "sigma_t", tw.sigma_t, "sigma_pt", tw.sigma_pt);
}

bool twiss_describes_a_beam(const Bunch6dT_twiss &tw)
{
  return twiss_describes_a_beam(tw, "sigma_z", tw.sigma_z, "sigma_pz", tw.sigma_pz);
}

// A unit Gaussian deviate, redrawn until its magnitude is at most `cut` when cut > 0.
double gaussian_deviate(double cut)
{
  double g = HLV::rng_gaussian(1.0);
  if (cut > 0)
    while (!(std::fabs(g) <= cut))
      g = HLV::rng_gaussian(1.0);
  return g;
}

// sigma times a Gaussian deviate, or for a negative sigma a uniform spread of full width |sigma|.
double longitudinal_deviate(double sigma, double cut)
{
  return sigma >= 0 ? sigma * gaussian_deviate(cut) : sigma * HLV::rng_uniform(-0.5, 0.5);
}

// Subtracts from rows 1 .. N-1 of both columns their mean over those rows.
void center_drawn_rows(MatrixNd &M, const KahanSum (&sums)[2])
{
  const Eigen::Index N = M.rows();
  if (N <= 1)
    return;
  for (int c = 0; c < 2; ++c)
    M.col(c).tail(N - 1).array() -= sums[c].sum / static_cast<double>(N - 1);
}

// Scales a plane's sample so that its rms emittance becomes exactly `emittance`.  A sample
// whose emittance vanishes, up to rounding, or is undefined (one particle) has no shape
// to scale and is kept as it is.
void rescale_to_emittance(MatrixNd &M, double emittance)
{
  const Eigen::Index N = M.rows();
  const double n1 = static_cast<double>(N - 1);
  const double mu = M.col(0).mean(), mup = M.col(1).mean();
  const Eigen::ArrayXd u = M.col(0).array() - mu, up = M.col(1).array() - mup;
  const double V00 = (u * u).sum() / n1, V11 = (up * up).sum() / n1, V01 = (u * up).sum() / n1;
  const double e = std::sqrt(V00 * V11 - V01 * V01);
  if (!std::isfinite(e) || !(e > 1e-7 * std::sqrt(V00 * V11)))
    return;
  M *= std::sqrt(emittance / e);
}

struct PlaneScales {
  double s1, s2;   // sqrt(eps beta) [mm], sqrt(eps / beta) [mrad]
};

PlaneScales plane_scales(double beta, double emittance)
{
  return {std::sqrt(emittance * beta), std::sqrt(emittance / beta)};
}

// N rows of (u, u') [mm, mrad] from Gaussian deviates; row 0 is the reference particle.
MatrixNd twiss_plane(double beta, double alpha, double emittance, size_t N, double cut)
{
  MatrixNd M = zero_matrix(N, 2);
  if (beta == 0)
    return M;
  const auto [s1, s2] = plane_scales(beta, emittance);
  KahanSum sums[2];
  for (Eigen::Index i = 1; i < M.rows(); ++i) {
    const double g1 = gaussian_deviate(cut);
    const double g2 = gaussian_deviate(cut);
    M(i, 0) = s1 * g1;
    M(i, 1) = (g2 - alpha * g1) * s2;
    sums[0].add(M(i, 0));
    sums[1].add(M(i, 1));
  }
  center_drawn_rows(M, sums);
  rescale_to_emittance(M, emittance);
  return M;
}

// The same from given deviate columns a and b, every row included.
MatrixNd twiss_plane_qr(double beta, double alpha, double emittance, const std::valarray<double> &a,
                        const std::valarray<double> &b)
{
  MatrixNd M = zero_matrix(a.size(), 2);
  if (beta == 0)
    return M;
  const auto [s1, s2] = plane_scales(beta, emittance);
  for (Eigen::Index i = 0; i < M.rows(); ++i) {
    M(i, 0) = s1 * a[i];
    M(i, 1) = (b[i] - alpha * a[i]) * s2;
  }
  rescale_to_emittance(M, emittance);
  return M;
}

// The longitudinal spreads and the chirp kappa = alpha_z / beta' of a record.
struct Longitudinal {
  double sigma_l, sigma_p, kappa;
};

Longitudinal longitudinal_parameters(double emitt_z, double epsilon_z, double alpha_z, double beta_z, double sigma_l,
                                     double sigma_p)
{
  double beta = beta_z;
  if (emitt_z != 0) {
    if (sigma_l == 0 && sigma_p == 0) {
      if (beta_z != 0) {
        sigma_l = std::sqrt(epsilon_z * beta_z);
        sigma_p = std::sqrt(epsilon_z / beta_z);
      }
    } else if (sigma_p == 0) {
      sigma_p = epsilon_z / std::fabs(sigma_l);
      beta = sigma_l * sigma_l / epsilon_z;
    } else if (sigma_l == 0) {
      sigma_l = epsilon_z / std::fabs(sigma_p);
      beta = epsilon_z / (sigma_p * sigma_p);
    }
  }
  return {sigma_l, sigma_p, beta != 0 ? alpha_z / beta : 0.0};
}

// N rows of (longitudinal position, momentum deviation); row 0 is the reference particle.
MatrixNd longitudinal_rows(const Longitudinal &L, size_t N, double cut)
{
  MatrixNd M = zero_matrix(N, 2);
  KahanSum sums[2];
  for (Eigen::Index i = 1; i < M.rows(); ++i) {
    M(i, 0) = longitudinal_deviate(L.sigma_l, cut);
    M(i, 1) = longitudinal_deviate(L.sigma_p, cut);
    sums[0].add(M(i, 0));
    sums[1].add(M(i, 1));
  }
  center_drawn_rows(M, sums);
  return M;
}

// The three sampled planes of a Twiss bunch with the quantities that turn them into particles.
struct TwissSample {
  MatrixNd X, Y, L;
  double kappa;
};

template <typename Twiss, typename LongitudinalSigmas>
TwissSample gaussian_sample(double mass, double P_ref, const Twiss &tw, size_t N, double cut,
                            LongitudinalSigmas sigmas)
{
  const double bg = P_ref / mass;
  const auto draws_in_one_piece = HLV::rng_lock();
  TwissSample s;
  s.X = twiss_plane(tw.beta_x, tw.alpha_x, tw.emitt_x / bg, N, cut);
  s.Y = twiss_plane(tw.beta_y, tw.alpha_y, tw.emitt_y / bg, N, cut);
  const auto [sigma_l, sigma_p] = sigmas(tw);
  const Longitudinal L = longitudinal_parameters(tw.emitt_z, tw.emitt_z / bg, tw.alpha_z, tw.beta_z, sigma_l, sigma_p);
  s.L = longitudinal_rows(L, N, cut);
  s.kappa = L.kappa;
  return s;
}

// Particle i of a Bunch6d from the sampled planes, with dispersion and chirp.
Particle twiss_particle(const TwissSample &s, const Bunch6d_twiss &tw, Eigen::Index i, double mass, double Q,
                        double N_macro, double P_ref)
{
  const double E_ref = std::hypot(mass, P_ref);
  const double t = s.L(i, 0), pt = s.L(i, 1);
  Particle p;
  p.mass = mass;
  p.Q = Q;
  p.N = N_macro;
  p.set_id(static_cast<int>(i));
  p.x = s.X(i, 0) + tw.disp_x * pt;
  p.xp = s.X(i, 1) + tw.disp_px * pt;
  p.y = s.Y(i, 0) + tw.disp_y * pt;
  p.yp = s.Y(i, 1) + tw.disp_py * pt;
  p.t = t + tw.disp_z * pt;
  const double E = E_ref + (pt - s.kappa * t) * P_ref / 1000.0;
  p.Pc = std::sqrt((E + mass) * (E - mass));
  return p;
}

// Particle i of a Bunch6dT: the slopes become momenta relative to P_ref, and the
// momentum deviation with its chirp acts on Pz alone.
ParticleT twiss_particle(const TwissSample &s, const Bunch6dT_twiss &tw, Eigen::Index i, double mass, double Q,
                         double N_macro, double P_ref)
{
  const double z = s.L(i, 0), pz = s.L(i, 1);
  ParticleT p;
  p.mass = mass;
  p.Q = Q;
  p.N = N_macro;
  p.set_id(static_cast<int>(i));
  p.X = s.X(i, 0) + tw.disp_x * pz;
  p.Y = s.Y(i, 0) + tw.disp_y * pz;
  p.Z = z + tw.disp_z * pz;
  p.Px = (s.X(i, 1) + tw.disp_px * pz) * P_ref / 1000.0;
  p.Py = (s.Y(i, 1) + tw.disp_py * pz) * P_ref / 1000.0;
  p.Pz = (1000.0 + pz - s.kappa * z) * P_ref / 1000.0;
  return p;
}

// Fills `particles` with the N particles made by `make` on the thread pool; make(i) depends
// on i alone.
template <typename P, typename Make>
void assemble(ParticleVector<P> &particles, size_t N, Make make)
{
  particles.clear();
  particles.resize_with(N, [&make](size_t i) { return make(static_cast<Eigen::Index>(i)); });
}

// The two longitudinal spreads of each record kind.
auto bunch6d_sigmas = [](const Bunch6d_twiss &tw) { return std::pair(tw.sigma_t, tw.sigma_pt); };
auto bunch6dT_sigmas = [](const Bunch6dT_twiss &tw) { return std::pair(tw.sigma_z, tw.sigma_pz); };

} // namespace

Bunch6d::Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t N, double cut)
{
  HLV::require_storage(N, sizeof(Particle));
  if (N == 0 || !gaussian_cut_is_usable(cut) || !twiss_describes_a_beam(twiss))
    return;
  const TwissSample s = gaussian_sample(mass, P_ref, twiss, N, cut, bunch6d_sigmas);
  const double N_macro = population / static_cast<double>(N);
  assemble(particles, N, [&](Eigen::Index i) { return twiss_particle(s, twiss, i, mass, Q, N_macro, P_ref); });
}

Bunch6dT::Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t N,
                   double cut)
{
  HLV::require_storage(N, sizeof(ParticleT));
  if (N == 0 || !gaussian_cut_is_usable(cut) || !twiss_describes_a_beam(twiss))
    return;
  const TwissSample s = gaussian_sample(mass, P_ref, twiss, N, cut, bunch6dT_sigmas);
  const double N_macro = population / static_cast<double>(N);
  assemble(particles, N, [&](Eigen::Index i) { return twiss_particle(s, twiss, i, mass, Q, N_macro, P_ref); });
}

Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t N, double cut)
{
  HLV::require_storage(N, sizeof(Particle));
  Bunch6d bunch;
  if (N == 0 || !twiss_describes_a_beam(twiss))
    return bunch;
  const double bg = P_ref / mass;
  const Longitudinal L = longitudinal_parameters(twiss.emitt_z, twiss.emitt_z / bg, twiss.alpha_z, twiss.beta_z,
                                                 twiss.sigma_t, twiss.sigma_pt);
  const MatrixNd Q6 = qrand(N, 6, "halton");
  const MatrixNd table = gauss(1.0, cut > 0 ? cut : 6.0, 1001);
  std::valarray<double> G[6];
  for (int k = 0; k < 6; ++k)
    G[k] = randPDF(table, Q6, static_cast<unsigned long>(k), true);

  TwissSample s;
  s.X = twiss_plane_qr(twiss.beta_x, twiss.alpha_x, twiss.emitt_x / bg, G[0], G[1]);
  s.Y = twiss_plane_qr(twiss.beta_y, twiss.alpha_y, twiss.emitt_y / bg, G[2], G[3]);
  s.L = zero_matrix(N, 2);
  for (Eigen::Index i = 0; i < s.L.rows(); ++i) {
    s.L(i, 0) = L.sigma_l >= 0 ? L.sigma_l * G[4][i] : L.sigma_l * (Q6(i, 4) - 0.5);
    s.L(i, 1) = L.sigma_p >= 0 ? L.sigma_p * G[5][i] : L.sigma_p * (Q6(i, 5) - 0.5);
  }
  s.kappa = L.kappa;

  const double N_macro = population / static_cast<double>(N);
  assemble(bunch.get_particles(), N,
           [&](Eigen::Index i) { return twiss_particle(s, twiss, i, mass, Q, N_macro, P_ref); });
  return bunch;
}
