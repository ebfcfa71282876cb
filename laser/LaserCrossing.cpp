#include "laser/LaserCrossing.hh"

#include "element/InterruptibleBlocks.hh"
#include "laser/LaserBeam.hh"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace {

constexpr double photon_energy_eV_nm = 1239.8419843320025;   // h c [eV nm]
constexpr double eV_per_mJ = 6241509074460763.0;
constexpr double mm_per_ps = 299792458.0 / 1e9;
constexpr double fm2_per_mm2 = 1e24;
constexpr double inv_sqrt_2pi = 0.3989422804014327;

StaticVector<3> unit_or_zero(const StaticVector<3> &v)
{
  const double n = norm(v);
  return n > 0.0 ? v / n : StaticVector<3>(0.0, 0.0, 0.0);
}

// A unit vector across d: along y cross d, the horizontal one, or x when d is vertical.
StaticVector<3> first_transverse_axis(const StaticVector<3> &d)
{
  const StaticVector<3> a = cross(StaticVector<3>(0.0, 1.0, 0.0), d);
  if (norm(a) > 0.0)
    return a / norm(a);
  return unit_or_zero(StaticVector<3>(1.0, 0.0, 0.0) - d[0] * d);
}

// The rms of the intensity across a spot of size R: a Gaussian's own, a quarter of the
// square of a flat top's semi-axis for its variance.
double spot_rms(double R) { return R < 0.0 ? -R / 2.0 : R; }

// The particle's momentum [MeV/c] along its slopes, with the sign of Pc.
StaticVector<3> momentum_of(const Particle &p)
{
  const double f = p.Pc / slope_norm(p.xp, p.yp);
  return StaticVector<3>(f * p.xp, f * p.yp, f * 1000.0);
}

ComptonRecord record_of(const Particle &p)
{
  const StaticVector<3> P = momentum_of(p);
  return ComptonRecord{FourVector(p.get_total_energy(), P[0], P[1], P[2]), p.mass * p.mass};
}

// The record of a particle of mass m with momentum P, on its mass shell.
ComptonRecord record_of(double m, const StaticVector<3> &P)
{
  return ComptonRecord{FourVector(std::sqrt(m * m + dot(P, P)), P[0], P[1], P[2]), m * m};
}

// The particle takes the momentum P; one that no longer moves forward along z is lost
// where it turned (a bunch along S cannot carry it), at z [mm] of the element.
void set_momentum(Particle &p, const StaticVector<3> &P, double z)
{
  if (!(P[2] > 0.0) || !std::isfinite(P[0]) || !std::isfinite(P[1])) {
    p.lost_at(z / 1000.0);
    return;
  }
  p.xp = 1000.0 * P[0] / P[2];
  p.yp = 1000.0 * P[1] / P[2];
  p.Pc = hypot3(P[0], P[1], P[2]);
}

} // namespace

double laser_photons_per_pulse(double pulse_energy, double wavelength)
{
  // Divided first: the product with eV_per_mJ alone would overflow below the largest count.
  return pulse_energy / (photon_energy_eV_nm / wavelength) * eV_per_mJ;
}

double laser_pulse_energy(double photons, double wavelength)
{
  return photons / eV_per_mJ * (photon_energy_eV_nm / wavelength);
}

// 4 pi sigma^2 / (M2 lambda): sigma [mm] and lambda [nm] give mm.
double laser_rayleigh_length(double R, double M2, double wavelength)
{
  const double sigma = spot_rms(R);
  return (4e6 * M_PI * sigma) * sigma / (M2 * wavelength);
}

double laser_beam_quality(double R, double zR, double wavelength)
{
  const double sigma = spot_rms(R);
  return (4e6 * M_PI * sigma) * sigma / (zR * wavelength);
}

// --- the laser ----------------------------------------------------------------------------

LaserGeometry::LaserGeometry(const LaserBeam &laser)
  : E_L(photon_energy_eV_nm / laser.wavelength / 1e6),
    N_gamma(laser_photons_per_pulse(laser.pulse_energy, laser.wavelength)),
    L_p(std::fabs(laser.pulse_length) * mm_per_ps), flat_pulse(laser.pulse_length < 0.0), Rx(laser.Rx),
    Ry(laser.Ry), zRx(laser_rayleigh_length(laser.Rx, laser.M2x, laser.wavelength)),
    zRy(laser_rayleigh_length(laser.Ry, laser.M2y, laser.wavelength)), flat_spot(laser.Rx < 0.0 || laser.Ry < 0.0),
    X_L(1000.0 * laser.position), d(unit_or_zero(laser.direction)), u1(first_transverse_axis(d)),
    u2(unit_or_zero(cross(d, u1))), P(laser.P),
    lambda_e(laser.lambda_e), K(laser.min_number_of_gammas_per_slice), Nmin(laser.Nmin),
    length(laser.get_length()), zeta_cut((flat_pulse ? 1.0 : 5.0) * L_p), inv_zRx(1.0 / zRx), inv_zRy(1.0 / zRy),
    inv_Rx2(1.0 / (Rx * Rx)), inv_Ry2(1.0 / (Ry * Ry))
{
}

bool LaserGeometry::interacts() const { return L_p > 0.0 && std::isfinite(L_p) && Rx != 0.0 && Ry != 0.0; }

// The cuts come first, on squares: most particles of a step are far from the pulse.
bool LaserGeometry::local_photon(const StaticVector<3> &r, double t, double t_i, LocalPhoton &out) const
{
  // s along the axis from the focus, zeta from the pulse centre, which passes the focus
  // at t_i.
  const StaticVector<3> rho = r - X_L;
  const double s = dot(rho, d), zeta = s - (t - t_i);
  if (!(std::fabs(zeta) < zeta_cut))
    return false;
  const StaticVector<3> perp = rho - s * d;
  const double x = dot(u1, perp), y = dot(u2, perp);
  // The spot grows as w = R sqrt(g) away from the waist: (x / w)^2 = xx / gx.
  const double gx = 1.0 + (s * inv_zRx) * (s * inv_zRx), gy = 1.0 + (s * inv_zRy) * (s * inv_zRy);
  const double xx = x * x * inv_Rx2, yy = y * y * inv_Ry2;   // X2 = xx / gx, Y2 = yy / gy
  double across;   // 1/mm^2
  if (flat_spot) {
    if (!(xx * gy + yy * gx < gx * gy))
      return false;
    across = 1.0 / (M_PI * std::fabs(Rx * Ry) * std::sqrt(gx * gy));
  } else {
    if (!(xx < 25.0 * gx && yy < 25.0 * gy))
      return false;
    across = std::exp(-(xx / gx + yy / gy) / 2.0) / (2.0 * M_PI * Rx * Ry * std::sqrt(gx * gy));
  }
  const double along = flat_pulse ? 0.5 / L_p : inv_sqrt_2pi / L_p * std::exp(-zeta * zeta / (2.0 * L_p * L_p));
  out.density = N_gamma * (along * across);   // a count near the largest double stays finite over a wide pulse
  if (!(out.density > 0.0))
    return false;
  // The wave fronts curve with radius s (1 + zR^2 / s^2) away from the waist.
  const double cx = zRx > DBL_MAX ? 0.0 : x * s / (s * s + zRx * zRx);
  const double cy = zRy > DBL_MAX ? 0.0 : y * s / (s * s + zRy * zRy);
  const StaticVector<3> n = unit_or_zero(d + cx * u1 + cy * u2);
  out.k = FourVector(E_L * norm(n), E_L * n[0], E_L * n[1], E_L * n[2]);
  return out.k[0] > 0.0;
}

// Along a particle's straight path its distance zeta from the pulse centre and s from the
// focus along the axis change together: s = s_meet + a zeta, with s_meet where it meets the
// centre and a = v.d / (v.d - 1).  Over the bunch and the pulses s_meet spans [s_lo, s_hi]
// and a [a_lo, a_hi]: at a given zeta no particle is nearer the focus than the point of
// that span nearest to it, nor denser than the axis there.  The highest such density is
// sought on a grid of zeta and where the span reaches the focus.
double LaserGeometry::peak_scattering_rate(const Bunch6d &bunch, const std::vector<double> &pulses) const
{
  if (pulses.empty())
    return 0.0;
  const auto [first, last] = std::minmax_element(pulses.begin(), pulses.end());
  const FourVector k(E_L, E_L * d[0], E_L * d[1], E_L * d[2]);
  double s_lo = INFINITY, s_hi = -INFINITY, a_lo = INFINITY, a_hi = -INFINITY, cross_flux = 0.0;   // fm^2
  for (const Particle &p : bunch.get_particles()) {
    if (!p.is_valid() || p.mass == 0.0)
      continue;
    const ComptonRecord rec = record_of(p);
    if (!(rec.p[3] > 0.0))
      continue;
    const StaticVector<3> v(rec.p[1] / rec.p[0], rec.p[2] / rec.p[0], rec.p[3] / rec.p[0]);
    const double vd = dot(v, d), a = vd / (vd - 1.0);
    const double s0 = dot(StaticVector<3>(p.x, p.y, 0.0) - X_L, d);
    for (const double t_i : {*first, *last}) {
      const double s = s0 * (1.0 - a) + a * (p.t - t_i);
      s_lo = std::min(s_lo, s);
      s_hi = std::max(s_hi, s);
    }
    a_lo = std::min(a_lo, a);
    a_hi = std::max(a_hi, a);
    // As free_path counts it: the rate per unit of the particle's advance along z.
    const double sigma = compton_cross_section(rec, k, p.mass, p.Q, P, lambda_e);
    const double flux = (rec.p[0] * k[0] - rec.p[1] * k[1] - rec.p[2] * k[2] - rec.p[3] * k[3]) / (k[0] * rec.p[3]);
    if (sigma * flux > cross_flux)
      cross_flux = sigma * flux;
  }
  if (!(cross_flux > 0.0) || !(s_lo <= s_hi))
    return 0.0;
  const double spot = (flat_spot ? 1.0 : 2.0) * M_PI * std::fabs(Rx * Ry);
  const auto density = [&](double zeta) {   // 1/mm^3, per photon of the pulse
    const double along = flat_pulse ? (std::fabs(zeta) < L_p ? 0.5 / L_p : 0.0)
                                    : inv_sqrt_2pi / L_p * std::exp(-zeta * zeta / (2.0 * L_p * L_p));
    const double lo = s_lo + std::min(a_lo * zeta, a_hi * zeta), hi = s_hi + std::max(a_lo * zeta, a_hi * zeta);
    const double s = std::clamp(0.0, lo, hi);
    const double gx = 1.0 + (s * inv_zRx) * (s * inv_zRx), gy = 1.0 + (s * inv_zRy) * (s * inv_zRy);
    return along / (spot * std::sqrt(gx * gy));
  };
  double peak = 0.0;
  const auto look = [&](double zeta) {
    const double n = density(zeta);
    if (n > peak)
      peak = n;
  };
  look(0.0);
  for (const double s : {s_lo, s_hi})
    for (const double a : {a_lo, a_hi})
      if (a != 0.0 && std::fabs(s / a) < zeta_cut)
        look(-s / a);
  constexpr int grid = 4096;
  for (int i = 0; i <= grid; ++i)
    look(zeta_cut * (2.0 * i / grid - 1.0));
  return N_gamma * peak * cross_flux / fm2_per_mm2;
}

// --- the workspace ------------------------------------------------------------------------

void LaserWorkspace::prepare(size_t blocks, size_t nthreads)
{
  rng.reseed(blocks);
  if (solvers.size() < nthreads)
    solvers.resize(nthreads);
  if (photons.size() < blocks)
    photons.resize(blocks);
  for (auto &list : photons)
    list.clear();
}

ComptonSolver &LaserWorkspace::solver(size_t thread)
{
  if (!solvers[thread])
    solvers[thread] = std::make_unique<ComptonSolver>();
  return *solvers[thread];
}

// --- one crossing -------------------------------------------------------------------------

LaserCrossing::LaserCrossing(const LaserGeometry &laser, LaserWorkspace &work, size_t nthreads, double z_start,
                             double dz)
  : laser(laser), work(work), nthreads(std::max<size_t>(nthreads, 1)), z_start(z_start), dz(dz),
    dz_m(dz / 1000.0)
{
}

bool CrossingPace::go_on(size_t units)
{
  if (halted)
    return false;
  work += units;
  if (work < LaserWorkspace::steps_per_check)
    return true;
  work = 0;
  stop.gate.ask(thread);
  halted = stop.stopped();
  return !halted;
}

namespace {

// The blocks of one call that have ended, however their work ended; the calling thread
// waits for the last one while it asks for interruptions.
class BlocksEnded {
public:
  explicit BlocksEnded(size_t n) : n(n) {}
  void one_more()
  {
    if (ended.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
      const std::lock_guard<std::mutex> lock(mutex);
      all.notify_all();
    }
  }
  // True when every block has ended, else after waiting a millisecond or two for it.
  bool wait_a_little()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return all.wait_for(lock, std::chrono::milliseconds(2), [this] { return ended.load() == n; });
  }

private:
  const size_t n;
  std::atomic<size_t> ended{0};
  std::mutex mutex;
  std::condition_variable all;
};

struct BlockEnded {
  BlocksEnded &blocks;
  ~BlockEnded() { blocks.one_more(); }
};

// body(pace, thread, block) for block = 0 ... n_blocks - 1, handed out as parallel_blocks
// does.  The calling thread, once out of blocks, goes on asking for an interruption until
// the others have ended theirs: Ctrl-C is answered whichever thread holds a long block.
template <typename Body>
void crossing_blocks(size_t nthreads, size_t n_blocks, Body body)
{
  CrossingStop stop;
  std::atomic<size_t> next{0};
  BlocksEnded ended(n_blocks);
  const size_t threads = std::min(std::max<size_t>(nthreads, 1), n_blocks);
  parallel_for(threads, size_t(0), threads, [&](size_t thread, size_t, size_t) {
    CrossingPace pace(stop, thread);
    try {
      for (size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < n_blocks;) {
        const BlockEnded counted{ended};
        if (stop.stopped())
          continue;
        body(pace, thread, b);
        stop.gate.ask(thread);   // a short block between many: its work is never counted up to a check
      }
      if (thread == 0)
        while (!stop.stopped() && !ended.wait_a_little())
          stop.gate.ask(thread);
    } catch (...) {
      stop.failed.store(true, std::memory_order_relaxed);
      throw;
    }
  });
}

} // namespace

// The particles never meet: each takes a stretch of its steps while it is in cache,
// instead of the bunch going through memory once per step.  A crossing of the usual step
// counts and a few pulses is one stretch.
void LaserCrossing::run(Bunch6d &bunch, size_t nsteps)
{
  const double S0 = bunch.S;
  bunch.drift(z_start / 1000.0);
  const size_t n = bunch.size(), per_block = LaserWorkspace::particles_per_block;
  const size_t blocks = (n + per_block - 1) / per_block;
  const size_t block_step = per_block * std::max<size_t>(1, work.pulses.size());
  const size_t stretch = std::max<size_t>(1, LaserWorkspace::steps_per_check / block_step);
  work.prepare(blocks, nthreads);
  Particle *particles = bunch.get_particles().data();
  try {
    for (size_t j0 = 0; j0 < nsteps; j0 += stretch)
      crossing_blocks(nthreads, blocks, [&](CrossingPace &pace, size_t thread, size_t b) {
        laser_thread_state state{work.rng[b], work.solver(thread), work.photons[b], pace};
        laser_interaction_step(state, particles, b * per_block, std::min(n, (b + 1) * per_block), j0,
                               std::min(nsteps, j0 + stretch));
      });
  } catch (...) {
    work.photons.clear();   // what a crossing that ends here had made, perhaps all the memory there is
    throw;
  }
  const double z_end = z_start + double(nsteps) * dz;
  bunch.drift(laser.length - z_end / 1000.0);
  bunch.S = S0 + laser.length;
  join_photons(bunch, blocks);
}

namespace {

// A particle's straight motion over a step of dS [m], as Particle::drift makes it,
// worked out once while its momentum stays as it is.
struct StepMotion {
  double dt, dtau;

  StepMotion(const Particle &p, double dS)
  {
    const double E = p.get_total_energy();
    dt = slope_norm(p.xp, p.yp) * dS / (std::fabs(p.Pc) / E);
    dtau = dt * p.mass / E;
  }
  void move(Particle &p, double dS) const
  {
    if (dS == 0.0)
      return;
    p.x += p.xp * dS;
    p.y += p.yp * dS;
    p.t += dt;
    p.spend_proper_time(dtau);
  }
};

} // namespace

void LaserCrossing::laser_interaction_step(laser_thread_state &state, Particle *particles, size_t i0, size_t i1,
                                           size_t j0, size_t j1)
{
  for (size_t i = i0; i < i1; ++i) {
    Particle &p = particles[i];
    if (!p.is_valid())
      continue;
    StepMotion motion(p, dz_m);
    for (size_t j = j0; j < j1; ++j) {
      if (!state.pace.go_on(std::max<size_t>(1, work.pulses.size())))
        return;
      if (p.mass != 0.0 && scatter(p, z_start + double(j) * dz, motion.dt / 2.0, state)) {
        if (!p.is_valid())
          break;
        motion = StepMotion(p, dz_m);
      }
      motion.move(p, dz_m);
    }
  }
}

// Whether the particle's momentum changed.
bool LaserCrossing::scatter(Particle &p, double z, double half_dt, laser_thread_state &state) const
{
  const Midpoint m{StaticVector<3>(p.x + p.xp * dz_m / 2.0, p.y + p.yp * dz_m / 2.0, z + dz / 2.0), p.t + half_dt};
  ComptonRecord rec;
  bool met = false, changed = false;
  LocalPhoton photon;
  for (const double t_i : work.pulses)
    if (laser.local_photon(m.r, m.t, t_i, photon)) {
      if (!met)
        rec = record_of(p), met = true;
      changed |= interact(rec, p, photon, m, state);
    }
  if (changed)
    set_momentum(p, StaticVector<3>(rec.p[1], rec.p[2], rec.p[3]), m.r[2]);
  return changed;
}

// The collision rate of a particle crossing a photon gas is n sigma c (1 - beta . n_k);
// per unit of its advance along z it is n sigma (p.k) / (k0 pz).
double LaserCrossing::free_path(const ComptonRecord &rec, const Particle &p, const LocalPhoton &photon) const
{
  const double sigma = compton_cross_section(rec, photon.k, p.mass, p.Q, laser.P, laser.lambda_e);
  const double flux = (rec.p[0] * photon.k[0] - rec.p[1] * photon.k[1] - rec.p[2] * photon.k[2] -
                       rec.p[3] * photon.k[3]) / (photon.k[0] * rec.p[3]);
  const double path = fm2_per_mm2 / (photon.density * sigma * flux);
  // NaN and negative rates scatter nothing; a rate beyond the largest double scatters
  // without end, as the huge ones below it do, and is not taken for none.
  return path >= 0.0 ? path : INFINITY;
}

bool LaserCrossing::interact(ComptonRecord &rec, const Particle &p, const LocalPhoton &photon, const Midpoint &m,
                             laser_thread_state &state) const
{
  double lambda = free_path(rec, p, photon);
  if (!std::isfinite(lambda))
    return false;
  if (lambda >= dz && laser.K > 0)
    return weighted_events(rec, p, photon.k, -std::expm1(-dz / lambda), m, state);
  bool any = false;
  for (double s = -lambda * std::log(state.rng.uniform()); s < dz; s += -lambda * std::log(state.rng.uniform())) {
    if (!state.pace.go_on(CrossingPace::event_work))
      break;
    const ComptonEvent event =
        compton_event(rec, photon.k, p.mass, p.Q, laser.P, laser.lambda_e, state.rng, state.solver);
    rec = event.particle;
    store_photon(event.photon, p.N, m, p, state.photons);
    any = true;
    lambda = free_path(rec, p, photon);
    if (!std::isfinite(lambda))
      break;
  }
  return any;
}

// K events of the particle as it entered the step, each photon standing for Ps / K of
// a scattering; the particle keeps (1 - Ps) of its momentum and takes Ps of the events'
// mean.
bool LaserCrossing::weighted_events(ComptonRecord &rec, const Particle &p, const FourVector &k, double Ps,
                                    const Midpoint &m, laser_thread_state &state) const
{
  StaticVector<3> mean(0.0, 0.0, 0.0);
  for (size_t e = 0; e < laser.K; ++e) {
    if (!state.pace.go_on(CrossingPace::event_work))
      return true;
    const ComptonEvent event = compton_event(rec, k, p.mass, p.Q, laser.P, laser.lambda_e, state.rng, state.solver);
    mean += StaticVector<3>(event.particle.p[1], event.particle.p[2], event.particle.p[3]);
    store_photon(event.photon, p.N * Ps / double(laser.K), m, p, state.photons);
  }
  const StaticVector<3> P(rec.p[1], rec.p[2], rec.p[3]);
  rec = record_of(p.mass, (1.0 - Ps) * P + (Ps / double(laser.K)) * mean);
  return true;
}

ExpectedPhotons LaserCrossing::expected_photons(const Bunch6d &bunch, size_t nsteps) const
{
  ExpectedPhotons sum{0.0, 0.0};
  const std::vector<Particle> &particles = bunch.get_particles();
  const size_t n = particles.size(), sample = std::min(n, estimate_particles);
  const size_t points = std::max<size_t>(1, estimate_points / std::max<size_t>(1, work.pulses.size()));
  for (size_t i = 0; i < sample; ++i) {
    const Particle &p = particles[(2 * i + 1) * n / (2 * sample)];
    if (p.is_valid() && p.mass != 0.0)
      for (const double t_i : work.pulses)
        add_expected_photons(p, t_i, nsteps, points, sum);
  }
  const double scale = sample == 0 ? 0.0 : double(n) / double(sample);
  return {sum.stored * scale, sum.event_by_event * scale};
}

// Along the straight path the distance zeta from the pulse centre is linear in the step
// index j: the steps within the pulse's reach, |zeta| < zeta_cut, follow from that line
// (widened by a step each way, local_photon cuts exactly), and up to `points` of them,
// spread evenly, stand for all.
void LaserCrossing::add_expected_photons(const Particle &p, double t_i, size_t nsteps, size_t points,
                                         ExpectedPhotons &sum) const
{
  const double dt_dz = slope_norm(p.xp, p.yp) / (1000.0 * p.get_beta());   // mm/c per mm of z
  const auto middle = [&](size_t j) {
    const double z = z_start + (double(j) + 0.5) * dz;
    return Midpoint{StaticVector<3>(p.x + p.xp * z / 1000.0, p.y + p.yp * z / 1000.0, z), p.t + dt_dz * z};
  };
  const Midpoint first = middle(0);
  const double zeta0 = dot(first.r - laser.X_L, laser.d) - (first.t - t_i);
  const double per_step = dz * (dot(StaticVector<3>(p.xp / 1000.0, p.yp / 1000.0, 1.0), laser.d) - dt_dz);
  double lo = 0.0, hi = double(nsteps);
  if (per_step != 0.0) {
    const double a = (-laser.zeta_cut - zeta0) / per_step, b = (laser.zeta_cut - zeta0) / per_step;
    lo = std::max(lo, std::floor(std::min(a, b)));
    hi = std::min(hi, std::ceil(std::max(a, b)) + 1.0);
  } else if (!(std::fabs(zeta0) < laser.zeta_cut)) {
    return;
  }
  if (!(lo < hi))
    return;
  const size_t j0 = size_t(lo), count = size_t(hi) - j0, taken = std::min(count, points);
  const double steps_each = double(count) / double(taken);
  const ComptonRecord rec = record_of(p);
  const double K = double(laser.K);
  for (size_t q = 0; q < taken; ++q) {
    const Midpoint m = middle(j0 + (2 * q + 1) * count / (2 * taken));
    LocalPhoton photon;
    if (!laser.local_photon(m.r, m.t, t_i, photon))
      continue;
    const double lambda = free_path(rec, p, photon);
    if (!std::isfinite(lambda))
      continue;
    // As interact draws them: weighted events when a scattering is unlikely, else one by one.
    const double events = dz / lambda, kept = p.N >= laser.Nmin ? events : 0.0;
    sum.event_by_event += steps_each * kept;
    if (lambda >= dz && laser.K > 0)
      sum.stored += p.N * -std::expm1(-events) / K >= laser.Nmin ? steps_each * K : 0.0;
    else
      sum.stored += steps_each * kept;
  }
}

// Forward photons heavy enough are carried straight from the middle of the step to the
// element's exit.
void LaserCrossing::store_photon(const ComptonRecord &photon, double weight, const Midpoint &m,
                                 const Particle &parent, std::vector<Particle> &out) const
{
  const FourVector &g = photon.p;
  if (!(g[3] > 0.0) || !(weight >= laser.Nmin))
    return;
  const double rest = laser.length - m.r[2] / 1000.0;   // m
  Particle q;
  q.N = weight;
  q.xp = 1000.0 * g[1] / g[3];
  q.yp = 1000.0 * g[2] / g[3];
  q.x = m.r[0] + q.xp * rest;
  q.y = m.r[1] + q.yp * rest;
  q.t = m.t + slope_norm(q.xp, q.yp) * rest;
  q.Pc = g[0];
  q.set_id(parent.get_id());
  out.push_back(q);
}

// The photons in block order, each list in its order of creation, after one reservation.
void LaserCrossing::join_photons(Bunch6d &bunch, size_t blocks) const
{
  size_t total = bunch.size();
  for (size_t b = 0; b < blocks; ++b)
    total += work.photons[b].size();
  bunch.get_particles().reserve(total);
  for (size_t b = 0; b < blocks; ++b)
    bunch.append(work.photons[b]);
}
