#include "matter/IntraBeamScattering.hh"

#include "core/ConstructionFailure.hh"
#include "core/Lorentz.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace {

constexpr double E2_M = 1.4399645478469022e-15;   // e^2 / (4 pi eps0) [MeV m]
constexpr double THETA_MAX = std::numbers::pi / 4;
constexpr double ONE_MINUS_1_OVER_E = 0.6321205588285577;

// The lab position [mm] and velocity [c] of a particle at the bunch's common time t_ref
// (along S: carried along its line from its own arrival time; in time: where it is).
void lab_point(const Particle &p, double t_ref, StaticVector<3> &r, StaticVector<3> &u)
{
  u = p.get_Vx_Vy_Vz();
  const double dt = t_ref - p.t;
  r = StaticVector<3>(p.x + u[0] * dt, p.y + u[1] * dt, u[2] * dt);
}
void lab_point(const ParticleT &p, double, StaticVector<3> &r, StaticVector<3> &u)
{
  u = p.get_Vx_Vy_Vz();
  r = StaticVector<3>(p.X, p.Y, p.Z);
}
double common_time(const Bunch6d &bunch) { return bunch.get_t_mean(); }
double common_time(const Bunch6dT &) { return 0.0; }

// c dt [mm] of the step for this particle: dS_mm / beta_z along S, dt_mm in time.
double path_time(const Particle &p, double dS_mm) { return dS_mm / p.get_Vx_Vy_Vz()[2]; }
double path_time(const ParticleT &, double dt_mm) { return dt_mm; }

// x' = f(x) as FourVector pieces.
FourVector four(double t, const StaticVector<3> &v) { return FourVector(t, v[0], v[1], v[2]); }
StaticVector<3> space(const FourVector &v) { return StaticVector<3>(v[1], v[2], v[3]); }

// Seconds since `since`.
double seconds_since(std::chrono::steady_clock::time_point since)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

IntraBeamScattering::IntraBeamScattering(size_t Nx_, size_t Ny_, size_t Nz_, int K)
  : Nx(Nx_), Ny(Ny_), Nz(Nz_), collisions_per_step(K)
{
  if (Nx < 2 || Ny < 2 || Nz < 2)
    HLV::fail_construction("IntraBeamScattering: the grid needs at least 2 nodes along each axis (" +
                           std::to_string(Nx) + " x " + std::to_string(Ny) + " x " + std::to_string(Nz) + " given)");
  if (K < -1)
    HLV::fail_construction("IntraBeamScattering: collisions_per_step must be -1 (no limit), 0 (off) or positive (" +
                           std::to_string(K) + " given)");
}

std::shared_ptr<CollectiveEffect> IntraBeamScattering::clone() const
{
  auto copy = std::make_shared<IntraBeamScattering>(Nx, Ny, Nz, collisions_per_step);
  copy->element = element;
  return copy;
}

Bunch6d IntraBeamScattering::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double dS_mm,
                                           const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dS_mm, selector);
}

Bunch6dT IntraBeamScattering::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                                            const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dt_mm, selector);
}

StaticVector<3> IntraBeamScattering::collision(const StaticVector<3> &v, double theta, double phi)
{
  const double length = norm(v);
  if (length == 0.0)
    return StaticVector<3>(0.0, 0.0, 0.0);
  const StaticVector<3> d = v / length;
  const double ct = std::cos(theta), st = std::sin(theta);
  const StaticVector<3> w(ct, st * std::cos(phi), st * std::sin(phi));
  if (d[0] == -1.0)   // the half turn about (0, 1, -1)/sqrt 2
    return length * StaticVector<3>(-w[0], -w[2], -w[1]);
  // Rodrigues with the unnormalised axis k = x x d, |k|^2 = (1 - c)(1 + c), c = d_x.
  const StaticVector<3> k(0.0, -d[2], d[1]);
  const double c = d[0];
  return length * (w * c + cross(k, w) + k * (dot(k, w) / (1.0 + c)));
}

template <class Bunch>
void IntraBeamScattering::take_at_common_time(const Bunch &bunch, const ParticleSelector &selector)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  positions.resize(N);
  betas.resize(N);
  selected.resize(N);
  const double t_ref = common_time(bunch), L = bunch.coasting();
  coasting = L;
  const SelectorCall chosen(selector);
  parallel_for(HLV::number_of_threads, size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      selected[i] = chosen(particles[i]);
      if (!selected[i])
        continue;
      lab_point(particles[i], t_ref, positions[i], betas[i]);
      if (L != 0.0) {   // a coasting beam: z wrapped into [-L/2, L/2)
        double z = std::fmod(positions[i][2] + L / 2, L);
        positions[i][2] = (z < 0.0 ? z + L : z) - L / 2;
      }
    }
  });
}

// The box of the selected particles, its spacing, and both grids; false when the box has
// no extent at all (nothing to collide with).
template <class Bunch>
bool IntraBeamScattering::create_grids(const Bunch &bunch)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  StaticVector<3> lo, hi;
  for (int a = 0; a < 3; ++a)
    lo[a] = std::numeric_limits<double>::infinity(), hi[a] = -lo[a];
  for (size_t i = 0; i < N; ++i)
    if (selected[i])
      for (int a = 0; a < 3; ++a)
        lo[a] = std::min(lo[a], positions[i][a]), hi[a] = std::max(hi[a], positions[i][a]);
  const size_t nodes[3] = {Nx, Ny, Nz};
  double spacing_sum = 0.0;
  int spread = 0;
  for (int a = 0; a < 3; ++a) {
    origin[a] = lo[a];
    size[a] = hi[a] - lo[a];
    step[a] = size[a] > 0.0 ? size[a] / double(nodes[a] - 1) : 0.0;
    if (a == 2 && coasting != 0.0) {   // the ring's whole length, its ends joined
      origin[a] = -coasting / 2;
      size[a] = coasting;
      step[a] = coasting / double(nodes[a]);
    }
    if (step[a] > 0.0)
      spacing_sum += step[a], ++spread;
  }
  if (spread == 0)
    return false;
  // A flat axis is one layer of the thickness of the other axes' mean spacing.
  StaticVector<3> thickness = step;
  for (int a = 0; a < 3; ++a)
    if (!(thickness[a] > 0.0))
      thickness[a] = spacing_sum / spread;
  cell_volume = thickness[0] * thickness[1] * thickness[2];
  b_max = std::sqrt(thickness[0] * thickness[1] / std::numbers::pi) / 1000.0;

  density_grid.resize(Nx, Ny, Nz);
  velocity_grid.resize(Nx, Ny, Nz);
  std::fill(density_grid.data(), density_grid.data() + Nx * Ny * Nz, 0.0);
  std::fill(velocity_grid.data(), velocity_grid.data() + Nx * Ny * Nz, StaticVector<3>());
  for (size_t i = 0; i < N; ++i) {
    const auto &p = particles[i];
    StaticVector<3> index;
    if (!selected[i] || p.Q == 0.0 || p.N == 0.0 || !node_index(positions[i], index))
      continue;
    deposit(density_grid, index, p.N);
    deposit(velocity_grid, index, betas[i] * p.N);
  }
  double *n = density_grid.data();
  StaticVector<3> *v = velocity_grid.data();
  for (size_t k = 0; k < Nx * Ny * Nz; ++k)
    if (n[k] != 0.0)
      v[k] /= n[k];
  return true;
}

bool IntraBeamScattering::node_index(const StaticVector<3> &r, StaticVector<3> &index) const
{
  const size_t nodes[3] = {Nx, Ny, Nz};
  for (int a = 0; a < 3; ++a) {
    const double d = r[a] - origin[a];
    if (!(d >= 0.0 && d <= size[a]))
      return false;
    // A flat axis has its single layer at node 0; rounding never takes the far face
    // beyond the last node (nor, around a ring, onto its first one again).
    const double last = a == 2 && coasting != 0.0 ? std::nextafter(double(nodes[a]), 0.0) : double(nodes[a] - 1);
    index[a] = step[a] > 0.0 ? std::min(d / step[a], last) : 0.0;
  }
  return true;
}

// Around a ring (a coasting beam) the z axis closes: what falls beyond the last node goes
// to the first.  The cloud-in-cell weights along z are split over the two layers by hand.
template <class Grid, class T>
void IntraBeamScattering::deposit(Grid &grid, const StaticVector<3> &index, const T &value) const
{
  if (coasting == 0.0) {
    grid.add_value(index[0], index[1], index[2], value);
    return;
  }
  const double k = std::floor(index[2]), f = index[2] - k;
  grid.add_value(index[0], index[1], k, value * (1.0 - f));
  grid.add_value(index[0], index[1], double((size_t(k) + 1) % Nz), value * f);
}

template <class Grid>
typename Grid::value_type IntraBeamScattering::sample(const Grid &grid, const StaticVector<3> &index) const
{
  if (coasting == 0.0)
    return grid(index[0], index[1], index[2]);
  const double k = std::floor(index[2]), f = index[2] - k;
  return grid(index[0], index[1], k) * (1.0 - f) + grid(index[0], index[1], double((size_t(k) + 1) % Nz)) * f;
}

template <class Bunch>
Bunch IntraBeamScattering::compute_force_(MatrixNd &F, const Bunch &bunch, double step_mm,
                                          const ParticleSelector &selector)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  F = MatrixNd::Zero(Eigen::Index(N), 3);
  timings = Timings();
  if (N < 2 || step_mm == 0.0 || collisions_per_step == 0)
    return Bunch(0);
  const auto started = std::chrono::steady_clock::now();
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  take_at_common_time(bunch, selector);
  rng.reseed(nthreads);
  const bool any = create_grids(bunch);
  timings.binning = seconds_since(started);
  if (!any)
    return Bunch(0);
  const auto colliding = std::chrono::steady_clock::now();
  parallel_for(nthreads, size_t(0), N, [&](size_t chunk, size_t i0, size_t i1) {
    EffectRng::Stream &g = rng[chunk];
    for (size_t i = i0; i < i1; ++i)
      if (selected[i] && particles[i].Q != 0.0) {
        const StaticVector<3> row = scatter(particles[i], i, step_mm, g);
        F(Eigen::Index(i), 0) = row[0];
        F(Eigen::Index(i), 1) = row[1];
        F(Eigen::Index(i), 2) = row[2];
      }
  });
  timings.collisions = seconds_since(colliding);
  return Bunch(0);
}

// The local-frame momentum q0 after the collisions along `path` [m] with mean free path
// `lambda` [m]: one collision per mean free path, the last one weighted by the chance of
// a collision in what remains of the path.
StaticVector<3> IntraBeamScattering::collisions(StaticVector<3> q, double path, double lambda, double s_min,
                                               EffectRng::Stream &g)
{
  for (double s = 0.0;;) {
    const double x = -lambda * std::log(g.uniform());
    const bool last = s + x > path;
    const double w = last ? (1.0 - std::exp(-(path - s) / lambda)) / ONE_MINUS_1_OVER_E : 1.0;
    if (!last)
      s += lambda;   // the mean free path, whatever was drawn
    const double phi = 2.0 * std::numbers::pi * g.uniform();
    double theta;
    do {
      const double u3 = g.uniform();
      theta = 2.0 * std::asin(std::sqrt(1.0 / (s_min * (1.0 - u3) + u3)));
    } while (theta > THETA_MAX);
    q = (1.0 - w) * q + w * collision(q, theta, phi);
    if (last || s >= path)
      return q;
  }
}

// The force row of one selected, charged particle (zero when it cannot be treated).
template <class P>
StaticVector<3> IntraBeamScattering::scatter(const P &p, size_t i, double step_mm, EffectRng::Stream &g) const
{
  const StaticVector<3> zero(0.0, 0.0, 0.0);
  StaticVector<3> index;
  if (!node_index(positions[i], index))
    return zero;
  const double n_loc = sample(density_grid, index);
  if (!(p.N <= n_loc))
    return zero;   // isolated: its cell holds less than itself
  const StaticVector<3> p_lab = p.get_Px_Py_Pz();
  const double m = p.mass, E = hypot2(m, norm(p_lab));
  const double Nc = p.Q * p.Q * E2_M;
  const StaticVector<3> u = sample(velocity_grid, index);
  const double g_local = std::sqrt(1.0 - dot(u, u));   // 1 / the local gamma
  const FourVector local = HLV::lorentz_boost(u, four(E, p_lab));
  const StaticVector<3> q0 = space(local);
  const double E_star = local[0], q2 = dot(q0, q0), M = E_star * E_star - q2;
  double T_k, beta_star;
  if (M != 0.0) {
    T_k = std::numeric_limits<double>::epsilon() * M > q2 ? q2 / (2.0 * std::sqrt(M)) : E_star - std::sqrt(M);
    beta_star = std::sqrt(1.0 - M / (E_star * E_star));
  } else {
    T_k = E_star;
    beta_star = 1.0;
  }
  if (!(T_k > 0.0))
    return zero;   // at rest in the local frame
  const double a = (Nc / (4.0 * T_k)) * (Nc / (4.0 * T_k));            // m^2
  const double cdt = path_time(p, step_mm);                            // mm, signed as the step
  const double path = std::fabs(cdt) * g_local * beta_star / 1000.0;   // m, in the local frame
  const double n_star = n_loc * 1e9 / cell_volume * g_local;           // 1/m^3
  double b = b_max;
  if (collisions_per_step != -1)
    b = std::min(b_max, std::sqrt(collisions_per_step / (std::numbers::pi * path * n_star)));
  const double theta_min = 2.0 * std::atan2(Nc, 2.0 * T_k * b);
  const double s_min = 1.0 / (std::sin(theta_min / 2) * std::sin(theta_min / 2));
  const double lambda = 1.0 / (4.0 * std::numbers::pi * a * (s_min - 1.0) * n_star);   // m
  // A smallest deflection of pi/4 or more leaves no angle to draw; a path or a mean free
  // path that is not a positive number leaves no collision to count.
  if (!(theta_min < THETA_MAX) || !(path > 0.0 && std::isfinite(path)) || !(lambda > 0.0 && std::isfinite(lambda)))
    return zero;
  const StaticVector<3> beta0 = E_star > 0.0 ? q0 / E_star : zero;

  const StaticVector<3> q = collisions(q0, path, lambda, s_min, g);
  StaticVector<3> drag = zero;
  if (b < b_max && dot(beta0, beta0) > 0.0) {
    const double D = 8.0 * std::numbers::pi * n_star * Nc * Nc * std::log(b_max / b) / T_k;   // MeV/m
    drag = beta0 * (-D / norm(beta0));
  }
  const double E_new = hypot2(m, norm(q));
  const StaticVector<3> beta_new = E_new > 0.0 ? q / E_new : zero;
  StaticVector<3> row = (space(HLV::lorentz_boost(-u, four(E_new, q))) - p_lab) * (1000.0 / cdt);
  if (dot(drag, drag) > 0.0) {
    const double gamma_new = 1.0 / std::sqrt(1.0 - dot(beta_new, beta_new));
    const FourVector K = HLV::lorentz_boost(-u, four(dot(beta_new, drag) * gamma_new, drag * gamma_new));
    row += space(K) * g_local;
  }
  return row;
}
