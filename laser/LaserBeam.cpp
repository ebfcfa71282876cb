#include "laser/LaserBeam.hh"

#include "core/Constants.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"
#include "element/TransportTable.hh"
#include "laser/LaserCrossing.hh"

#include <algorithm>
#include <climits>
#include <cmath>

// --- construction -------------------------------------------------------------------------

LaserBeam::LaserBeam(double L) : TimeDependent_Field(L) { nsteps = 21; }

LaserBeam::LaserBeam(const LaserBeam &other) = default;
LaserBeam &LaserBeam::operator=(const LaserBeam &other) = default;
LaserBeam::~LaserBeam() = default;

LaserBeam::Workspace::Workspace() = default;
LaserBeam::Workspace::Workspace(const Workspace &) {}
LaserBeam::Workspace &LaserBeam::Workspace::operator=(const Workspace &) { return *this; }
LaserBeam::Workspace::~Workspace() = default;

LaserWorkspace &LaserBeam::Workspace::get()
{
  if (!work)
    work = std::make_unique<LaserWorkspace>();
  return *work;
}

// --- settings -----------------------------------------------------------------------------

bool LaserBeam::check_pair(double &x, double &y, double round, const char *message)
{
  if (!std::isnan(x) && !std::isnan(y))
    return true;
  if (!std::isnan(x) || !std::isnan(y)) {   // one of the pair given: it stands for both
    x = y = std::isnan(x) ? y : x;
    return true;
  }
  x = y = round;
  if (!std::isnan(round))
    return true;
  HLV::error() << message;
  return false;
}

bool LaserBeam::check_R()
{
  return check_pair(Rx, Ry, R,
                    "LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry\n");
}

bool LaserBeam::check_M2() { return check_pair(M2x, M2y, M2, "LaserBeam(), uninitialized M2 parameter.\n"); }

namespace {
// pi 10^6 w^2 / (M2 lambda): w [mm] and lambda [nm] give mm.
double rayleigh(double w, double m2, double wavelength) { return (3141592.653589793 * w) * w / (m2 * wavelength); }
double quality(double w, double zR, double wavelength) { return (3141592.653589793 * w) * w / (zR * wavelength); }
} // namespace

double LaserBeam::get_zR()
{
  check_R();
  check_M2();
  return rayleigh(R, M2, wavelength);
}

double LaserBeam::get_zRx()
{
  check_R();
  check_M2();
  return rayleigh(Rx, M2x, wavelength);
}

double LaserBeam::get_zRy()
{
  check_R();
  check_M2();
  return rayleigh(Ry, M2y, wavelength);
}

void LaserBeam::set_zR(double zR)
{
  check_R();
  M2 = quality(R, zR, wavelength);
}

void LaserBeam::set_zRx(double zR)
{
  check_R();
  M2x = quality(Rx, zR, wavelength);
}

void LaserBeam::set_zRy(double zR)
{
  check_R();
  M2y = quality(Ry, zR, wavelength);
}

void LaserBeam::unset_t0()
{
  TimeDependent_Field::unset_t0();
  tLaser_IP = std::numeric_limits<double>::quiet_NaN();
}

// --- tracking -----------------------------------------------------------------------------

struct LaserBeam::Window {
  double t_min = INFINITY, t_max = -INFINITY;   // mm/c
  double mean = 0.0;                           // mm/c, weighted by N
};

// Arrival at the laser plane z_L: T = z_L / beta_z + t.  Particles that never get there
// (at rest) take no part in the window.
bool LaserBeam::arrival_window(const Bunch6d &bunch, Window &w) const
{
  const double z_L = 1000.0 * position[2];
  double W = 0.0, WT = 0.0;
  for (const Particle &p : bunch.get_particles()) {
    if (!p.is_valid())
      continue;
    const double T = z_L / (p.get_beta() * 1000.0 / slope_norm(p.xp, p.yp)) + p.t;
    if (!std::isfinite(T))
      continue;
    w.t_min = std::min(w.t_min, T);
    w.t_max = std::max(w.t_max, T);
    W += p.N;
    WT += p.N * T;
  }
  w.mean = WT / W;
  return W != 0.0 && std::isfinite(w.mean);
}

namespace {

// The odd step count that resolves the pulse length over the bunch's passage, at most
// the largest int.
size_t recommended_steps(double window, double L_p)
{
  const double n = std::ceil(window / L_p);
  return n < double(INT_MAX) ? size_t(n) | 1 : size_t(INT_MAX);
}

// The longitudinal velocity of the bunch's average particle.
double mean_beta_z(const Bunch6d &bunch)
{
  const Particle p = bunch.get_average_particle();
  return p.get_beta() * 1000.0 / slope_norm(p.xp, p.yp);
}

} // namespace

// The times of the pulses that meet the bunch, in pulse order: those within its window.
void LaserBeam::pulses_meeting(const Window &w, std::vector<double> &pulses) const
{
  pulses.clear();
  if (rep_frequency == 0.0) {
    if (w.t_min <= tLaser_IP && tLaser_IP <= w.t_max)
      pulses.push_back(tLaser_IP);
    return;
  }
  const double period = HLV::s / rep_frequency;
  const double a = (w.t_min - tLaser_IP) / period, b = (w.t_max - tLaser_IP) / period;
  const double first = std::max(0.0, std::ceil(std::min(a, b)));
  const double last = std::min(double(number_of_pulses) - 1.0, std::floor(std::max(a, b)));
  for (double i = first; i <= last; ++i) {
    const double t_i = tLaser_IP + i * period;
    if (w.t_min <= t_i && t_i <= w.t_max)
      pulses.push_back(t_i);
  }
}

void LaserBeam::track_bunch(Bunch6d &bunch, const LaserGeometry &laser, LaserWorkspace &work, size_t nthreads)
{
  Window w;
  const bool weighted = arrival_window(bunch, w);
  // The weighted mean, rounded, may fall just outside a window of equal arrival times.
  if (weighted && std::isnan(tLaser_IP))
    tLaser_IP = std::clamp(w.mean, w.t_min, w.t_max);
  work.pulses.clear();
  if (weighted)
    pulses_meeting(w, work.pulses);
  if (work.pulses.empty() || !laser.interacts()) {
    bunch.drift(get_length());
    return;
  }
  // Where the bunch meets a pulse moves by k along z per mm/c of its arrival time.
  const double beta = mean_beta_z(bunch), k = beta / (laser.d[2] * beta - 1.0);
  if (!std::isfinite(k)) {
    HLV::warning() << "LaserBeam(): the bunch travels with the laser pulses and never crosses them; "
                      "no interaction.\n";
    bunch.drift(get_length());
    return;
  }
  const auto [first, last] = std::minmax(work.pulses.front(), work.pulses.back());
  const size_t recommended = recommended_steps(w.t_max - w.t_min + (last - first), laser.L_p);
  size_t n = nsteps == 0 ? recommended : size_t(nsteps) | 1;
  if (nsteps == 0)
    HLV::info() << "LaserBeam() automatically set nsteps = " << n << ".\n";
  else if (n < recommended)
    HLV::warning() << "insufficient number of steps in LaserBeam(). Recommended nsteps >= " << recommended << ".\n";
  const double z_start = (w.t_max - first + 5.0 * laser.L_p) * k + laser.X_L[2];
  const double z_end = (w.t_min - last - 5.0 * laser.L_p) * k + laser.X_L[2];
  LaserCrossing(laser, work, nthreads, z_start, (z_end - z_start) / double(n)).run(bunch, n);
}

TransportTable LaserBeam::track_beam(Beam &beam, bool backward)
{
  if (backward) {
    HLV::error() << "backtracking is not implemented in LaserBeam\n";
    return TransportTable();
  }
  // Both checks run (each prints its own line) before tracking gives up.
  const bool spot = check_R();
  const bool quality = check_M2();
  if (!spot || !quality)
    throw HLV::EXCEPTION_NUMERICAL;
  LaserGeometry laser(*this);
  if (!std::isnan(P) && !(std::fabs(P) <= 1.0)) {
    HLV::warning() << "LaserBeam(): the polarisation P = " << P
                   << " lies outside [-1, 1]; the laser is taken as unpolarised.\n";
    laser.P = std::numeric_limits<double>::quiet_NaN();
  }
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  LaserWorkspace &work = workspace.get();
  for (Bunch6d &bunch : beam)
    track_bunch(bunch, laser, work, nthreads);
  return TransportTable(beam);
}
