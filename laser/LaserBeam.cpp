#include "laser/LaserBeam.hh"

#include "core/Constants.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"
#include "element/FiniteSteps.hh"
#include "element/TransportTable.hh"
#include "laser/LaserCrossing.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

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

double LaserBeam::get_zR()
{
  check_R();
  check_M2();
  return laser_rayleigh_length(R, M2, wavelength);
}

double LaserBeam::get_zRx()
{
  check_R();
  check_M2();
  return laser_rayleigh_length(Rx, M2x, wavelength);
}

double LaserBeam::get_zRy()
{
  check_R();
  check_M2();
  return laser_rayleigh_length(Ry, M2y, wavelength);
}

void LaserBeam::set_zR(double zR)
{
  check_R();
  M2 = laser_beam_quality(R, zR, wavelength);
}

void LaserBeam::set_zRx(double zR)
{
  check_R();
  M2x = laser_beam_quality(Rx, zR, wavelength);
}

void LaserBeam::set_zRy(double zR)
{
  check_R();
  M2y = laser_beam_quality(Ry, zR, wavelength);
}

void LaserBeam::set_nsteps(int n) { TimeDependent_Field::set_nsteps(n); }

void LaserBeam::unset_t0()
{
  TimeDependent_Field::unset_t0();
  tLaser_IP = std::numeric_limits<double>::quiet_NaN();
}

// --- refused settings ---------------------------------------------------------------------

namespace {

bool finite(const StaticVector<3> &v)
{
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// "(x, y, z)" for an error line.
std::string triple(const StaticVector<3> &v)
{
  std::ostringstream out;
  out << '(' << v[0] << ", " << v[1] << ", " << v[2] << ')';
  return out.str();
}

} // namespace

// Every setting is looked at, so that one run names all that are wrong.
bool LaserBeam::settings_can_scatter() const
{
  bool usable = true;
  const auto refuse = [&usable]() -> std::ostream & {
    usable = false;
    return HLV::error() << "LaserBeam(): ";
  };
  if (!finite(direction) || !(norm(direction) > 0.0))
    refuse() << "the direction " << triple(direction) << " points nowhere; it must be finite and not zero.\n";
  if (!finite(position))
    refuse() << "the position " << triple(position) << " m is no point; its coordinates must be finite.\n";
  const bool energy = pulse_energy > 0.0 && std::isfinite(pulse_energy);
  const bool colour = wavelength > 0.0 && std::isfinite(wavelength);
  if (!energy)
    refuse() << "pulse_energy = " << pulse_energy << " mJ holds no photons; it must be positive and finite.\n";
  if (!std::isfinite(pulse_length))
    refuse() << "pulse_length = " << pulse_length
             << " ps is no duration; it must be finite (0: no interaction; negative: a flat top).\n";
  if (!colour)
    refuse() << "wavelength = " << wavelength << " nm is no wavelength; it must be positive and finite.\n";
  // A count beyond the largest double would leave the pulse no photon density to scatter by.
  if (energy && colour && !std::isfinite(laser_photons_per_pulse(pulse_energy, wavelength)))
    refuse() << "pulse_energy = " << pulse_energy << " mJ holds more photons of " << wavelength
             << " nm than a count can hold (" << std::numeric_limits<double>::max()
             << "); at this wavelength it must be below "
             << laser_pulse_energy(std::numeric_limits<double>::max(), wavelength) << " mJ.\n";
  // R counts only when it stands for an unset pair (check_R), and M2 likewise (check_M2).
  const bool round = std::isnan(Rx) && std::isnan(Ry);
  for (const auto &[name, size] : {std::pair{"R", round ? R : NAN}, std::pair{"Rx", Rx}, std::pair{"Ry", Ry}})
    if (!std::isnan(size) && !(size != 0.0 && std::isfinite(size)))
      refuse() << name << " = " << size
               << " mm is no spot size; it must be finite and not 0 (negative: a flat top).\n";
  // A beam quality of 0 or infinity leaves no Rayleigh length, a negative one would widen
  // the spot as its absolute value does.
  const bool round_quality = std::isnan(M2x) && std::isnan(M2y);
  for (const auto &[name, m2] :
       {std::pair{"M2", round_quality ? M2 : NAN}, std::pair{"M2x", M2x}, std::pair{"M2y", M2y}})
    if (!std::isnan(m2) && !(m2 > 0.0 && std::isfinite(m2)))
      refuse() << name << " = " << m2 << " is no beam quality; it must be positive and finite.\n";
  if (rep_frequency != 0.0) {   // a train: NaN too
    if (number_of_pulses == 0)
      refuse() << "number_of_pulses = 0 makes no train at rep_frequency = " << rep_frequency
               << " Hz; it must be at least 1 (rep_frequency 0: a single pulse).\n";
    const double period = HLV::s / rep_frequency;   // mm/c
    if (!std::isfinite(period))
      refuse() << "rep_frequency = " << rep_frequency << " Hz puts the pulses " << period
               << " mm/c apart; the period must be finite (rep_frequency 0: a single pulse).\n";
  }
  if (std::isinf(tLaser_IP))
    refuse() << "tLaser_IP = " << tLaser_IP << " mm/c is no time; it must be finite (NaN: taken from the beam).\n";
  if (std::isnan(Nmin))
    refuse() << "Nmin = " << Nmin << " is no photon weight; it must be a number (0: every photon is kept).\n";
  return usable;
}

// Pulses closer than their reach would pile their photons onto the same particles: each
// would add its own events in every step, without bound on the work or the photons kept.
bool LaserBeam::pulses_apart(const LaserGeometry &laser) const
{
  if (rep_frequency == 0.0 || number_of_pulses <= 1)
    return true;
  const double period = HLV::s / rep_frequency, reach = 2.0 * laser.zeta_cut;   // mm/c
  if (std::fabs(period) >= reach)
    return true;
  HLV::error() << "LaserBeam(): at rep_frequency = " << rep_frequency << " Hz the pulses of the train, "
               << std::fabs(period) << " mm/c apart, overlap: each reaches over " << reach
               << " mm/c, so they can follow at most " << HLV::s / reach << " times a second.\n";
  return false;
}

// --- tracking -----------------------------------------------------------------------------

// A particle's arrival phase tau: the time at which the centre of a pulse must pass the
// focus to meet it; one passing at t_i meets it at z = z_L + k (tau - t_i) with
// k = v_z / (v.d - 1) (the bunch's mean velocity v, in c).  Its arrival at the laser
// plane z_L, T = z_L / v_z + t, is the phase of a particle on the laser axis.
struct LaserBeam::Window {
  double tau_min = INFINITY, tau_max = -INFINITY;   // mm/c
  double mean_T = 0.0;                              // mm/c, weighted by N
  StaticVector<3> v = StaticVector<3>(0.0, 0.0, 0.0);   // c, weighted by N
};

struct LaserBeam::Meeting {
  double z_start = 0.0, z_end = 0.0;   // mm
  // A count, odd up to 2^53; it may lie far beyond what a run takes (infinite when the
  // settings leave no finite count).
  double recommended_steps = 1.0;
};

// Particles that never get to the laser plane (at rest) take no part.
bool LaserBeam::arrival_window(Bunch6d &bunch, const LaserGeometry &laser, Window &w) const
{
  const double z_L = laser.X_L[2];
  double W = 0.0, WT = 0.0, T0 = NAN;
  StaticVector<3> Wv(0.0, 0.0, 0.0);
  for (Particle &p : bunch.get_particles()) {
    if (!p.is_valid())
      continue;
    if (!has_finite_coordinates(p) || !std::isfinite(p.N)) {
      p.lost_at(0.0);
      continue;
    }
    const double n = slope_norm(p.xp, p.yp), beta = p.get_beta();
    const StaticVector<3> v(beta * p.xp / n, beta * p.yp / n, beta * 1000.0 / n);
    const double T = z_L / v[2] + p.t;
    if (!std::isfinite(T))
      continue;
    const StaticVector<3> r_L(p.x + p.xp * z_L / 1000.0, p.y + p.yp * z_L / 1000.0, z_L);
    const double tau = T - dot(r_L - laser.X_L, laser.d);
    w.tau_min = std::min(w.tau_min, tau);
    w.tau_max = std::max(w.tau_max, tau);
    if (std::isnan(T0))
      T0 = T;   // the mean taken about a member: equal arrival times give it exactly
    W += p.N;
    WT += p.N * (T - T0);
    Wv += p.N * v;
  }
  w.mean_T = T0 + WT / W;
  w.v = Wv / W;
  return W != 0.0 && std::isfinite(w.mean_T);
}

namespace {

// a + b exactly, as the rounded sum and what it left out.
std::pair<double, double> two_sum(double a, double b)
{
  const double s = a + b, bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// t0 + i period rounded once, or nearly: far along a long train both terms are far larger
// than their sum, the time of a pulse near the bunch, so the product and the sum are
// carried exactly (i in two halves that a double holds, each product split by fma).
double pulse_time(double t0, uint64_t i, double period)
{
  const double hi = double(i >> 32) * 4294967296.0, lo = double(i & 0xffffffffu);
  const double p1 = hi * period, e1 = std::fma(hi, period, -p1);
  const double p2 = lo * period, e2 = std::fma(lo, period, -p2);
  const auto [s1, f1] = two_sum(t0, p1);
  const auto [s2, f2] = two_sum(s1, p2);
  return s2 + (((f1 + f2) + e1) + e2);
}

} // namespace

// The times of the pulses in (t_from, t_to), in pulse order.
void LaserBeam::pulses_meeting(double t_from, double t_to, std::vector<double> &pulses) const
{
  pulses.clear();
  if (rep_frequency == 0.0) {
    if (t_from < tLaser_IP && tLaser_IP < t_to)
      pulses.push_back(tLaser_IP);
    return;
  }
  const double period = HLV::s / rep_frequency;
  const double a = (t_from - tLaser_IP) / period, b = (t_to - tLaser_IP) / period;
  const double first = std::max(0.0, std::floor(std::min(a, b)));
  const double last = std::min(double(number_of_pulses - 1), std::ceil(std::max(a, b)));
  if (!(first <= last))
    return;
  if (last - first >= double(most_pulses_per_passage)) {
    HLV::error() << "LaserBeam(): " << last - first + 1.0
                 << " pulses of the train would meet one bunch in one passage, more than the "
                 << most_pulses_per_passage << " that a run takes.\n";
    throw HLV::EXCEPTION_NUMERICAL;
  }
  // Beyond 2^53 a double holds these indices only to a few units in its last place: the
  // loop runs over integers, widened by that much, and each pulse's own time decides.
  const double from = first - (2.0 + std::ldexp(first, -50)), to = last + 2.0 + std::ldexp(last, -50);
  constexpr double beyond_any_index = 18446744073709551616.0;   // 2^64
  const uint64_t i0 = from <= 0.0 ? 0 : uint64_t(from);
  const uint64_t i1 = std::min<uint64_t>(to >= beyond_any_index ? UINT64_MAX : uint64_t(to), number_of_pulses - 1);
  for (uint64_t i = i0; i <= i1; ++i) {
    const double t_i = pulse_time(tLaser_IP, i, period);
    if (t_from < t_i && t_i < t_to)
      pulses.push_back(t_i);
    if (i == UINT64_MAX)
      break;
  }
  if (pulses.size() > most_pulses_per_passage) {
    HLV::error() << "LaserBeam(): " << pulses.size()
                 << " pulses of the train would meet one bunch in one passage, more than the "
                 << most_pulses_per_passage << " that a run takes.\n";
    throw HLV::EXCEPTION_NUMERICAL;
  }
}

namespace {

// The relative motion of particles and pulses per unit length of the crossing region:
// of the pulses along their axis, of the particles across it, and of the particles along
// it, which carries them through the changing spot.
struct RelativeMotion {
  double along, across, axial;
};

// The odd count at or above n (n itself beyond 2^53, where a double holds even integers
// only); a count that is not a number stands for one beyond any bound.
double odd_count(double n)
{
  n = std::ceil(n);
  if (std::isnan(n))
    return INFINITY;
  if (!(n < 0x1p53))
    return n;
  return double(uint64_t(std::max(n, 1.0)) | 1u);
}

// The odd step count over a region of `length` that moves the pulses, relative to the
// particles, by at most half the pulse length along their axis and half the spot size
// across it per step, and the particles by at most a quarter of the Rayleigh length along
// the axis.
double recommended_steps(double length, const RelativeMotion &motion, const LaserGeometry &laser)
{
  const double spot = std::min(std::fabs(laser.Rx), std::fabs(laser.Ry)), zR = std::min(laser.zRx, laser.zRy);
  const double per_length =
    std::max({2.0 * motion.along / laser.L_p, 2.0 * motion.across / spot, 4.0 * motion.axial / zR});
  return odd_count(length * per_length);
}

// The weighted events of a step store the chance of at least one scattering, 1 - exp(-x),
// where x is expected: x / 2 of it too little.  With x at most this much where the photon
// density is highest, a yield comes out within 1 % of the expected one; event by event
// (no weighted events) a step's scatterings are drawn exactly, whatever its length.
constexpr double most_scattering_per_step = 0.02;

// A count as it is, whole up to 2^64, beyond that in floating point.
struct Count {
  double n;
};

std::ostream &operator<<(std::ostream &out, Count c)
{
  if (c.n < 0x1p64)
    return out << uint64_t(c.n);
  return out << c.n;
}

// A pulse of so many photons that a particle's chance of scattering in its reach lies
// beyond what a double holds leaves counts that are not finite: the steps that resolve it
// and the photons it would store.  Such a crossing would never end: the error line names
// pulse_energy and the counts, and the run is refused before the bunch moves.
bool counts_are_finite(double pulse_energy, double recommended_steps, const ExpectedPhotons &expected)
{
  if (std::isfinite(recommended_steps) && std::isfinite(expected.stored))
    return true;
  std::ostringstream line;
  line << "LaserBeam(): pulse_energy = " << pulse_energy
       << " mJ puts so many photons in the pulse's reach that this crossing would take " << Count{recommended_steps}
       << " steps (the recommended nsteps) and store " << std::setprecision(3) << expected.stored
       << " photons, more than a count can hold; it must be lower.\n";
  HLV::error() << line.str();
  return false;
}

// A crossing expected to take more memory than this [bytes] for its photons says so
// before it starts.  The bunch's own memory, and that of the copies of it that the
// tracking call holds, is the caller's and is not counted: the line says so.
constexpr double memory_worth_a_warning = 1e9;

void warn_of_memory(const ExpectedPhotons &expected, size_t K)
{
  const double bytes = expected.stored * LaserWorkspace::bytes_per_photon;
  if (!(bytes > memory_worth_a_warning))
    return;
  std::ostringstream line;
  line << std::setprecision(3) << "LaserBeam(): this crossing is expected to store " << expected.stored
       << " photons, " << bytes / 1e9 << " GB of memory until it ends, on top of the bunch's own; ";
  if (K > 0)
    line << "event by event (min_number_of_gammas_per_slice = 0) it would store " << expected.event_by_event
         << " (" << expected.event_by_event * LaserWorkspace::bytes_per_photon / 1e9 << " GB).\n";
  else
    line << "only a higher Nmin or fewer macro-particles would store fewer.\n";
  HLV::warning() << line.str();
}

} // namespace

// A pulse meets the bunch inside the element when the stretch of z over which its
// centre, 5 pulse lengths on either side, meets the particles overlaps [0, L].
bool LaserBeam::meeting(const Window &w, const LaserGeometry &laser, std::vector<double> &pulses, Meeting &m) const
{
  const double vd = dot(w.v, laser.d), k = w.v[2] / (vd - 1.0);
  if (!std::isfinite(k)) {
    HLV::warning() << "LaserBeam(): the bunch travels with the laser pulses and never crosses them; "
                      "no interaction.\n";
    return false;
  }
  if (!(k < 0.0))   // a bunch that does not move along z on average
    return false;
  const double z_L = laser.X_L[2], L = 1000.0 * get_length(), c = laser.zeta_cut;
  pulses_meeting(w.tau_min - c + z_L / k, w.tau_max + c + (z_L - L) / k, pulses);
  if (pulses.empty())
    return false;
  const auto [first, last] = std::minmax(pulses.front(), pulses.back());
  m.z_start = std::max(0.0, z_L + k * (w.tau_max - first + c));
  m.z_end = std::min(L, z_L + k * (w.tau_min - last - c));
  if (!(m.z_end > m.z_start))
    return false;
  const RelativeMotion motion{-1.0 / k, norm(w.v - vd * laser.d) / w.v[2], std::fabs(vd) / w.v[2]};
  m.recommended_steps = recommended_steps(m.z_end - m.z_start, motion, laser);
  return true;
}

void LaserBeam::track_bunch(Bunch6d &bunch, const LaserGeometry &laser, LaserWorkspace &work, size_t nthreads)
{
  const double IP_given = tLaser_IP;
  Window w;
  const bool weighted = arrival_window(bunch, laser, w);
  if (weighted && std::isnan(tLaser_IP))
    tLaser_IP = w.mean_T;
  Meeting m;
  if (!weighted || !laser.interacts() || !meeting(w, laser, work.pulses, m)) {
    bunch.drift(get_length());
    return;
  }
  if (laser.K > 0) {
    const double rate = laser.peak_scattering_rate(bunch, work.pulses);   // 1/mm
    const double n = odd_count((m.z_end - m.z_start) * rate / most_scattering_per_step);
    if (n > m.recommended_steps)
      m.recommended_steps = n;
  }
  const size_t n = nsteps == 0 ? size_t(std::min(m.recommended_steps, double(most_automatic_steps)))
                               : size_t(nsteps) | 1;
  LaserCrossing crossing(laser, work, nthreads, m.z_start, (m.z_end - m.z_start) / double(n));
  const ExpectedPhotons expected = crossing.expected_photons(bunch, n);
  if (!counts_are_finite(pulse_energy, m.recommended_steps, expected)) {
    tLaser_IP = IP_given;
    throw HLV::EXCEPTION_NUMERICAL;
  }
  if (nsteps == 0)
    HLV::info() << "LaserBeam() automatically set nsteps = " << n << ".\n";
  if (double(n) < m.recommended_steps)
    HLV::warning() << "insufficient number of steps in LaserBeam(). Recommended nsteps >= "
                   << Count{m.recommended_steps} << ".\n";
  warn_of_memory(expected, laser.K);
  crossing.run(bunch, n);
}

TransportTable LaserBeam::track_beam(Beam &beam, bool backward)
{
  if (backward) {
    HLV::error() << "backtracking is not implemented in LaserBeam\n";
    return TransportTable();
  }
  // Each check prints its own line before tracking gives up; the spot sizes are completed
  // only from sizes that can hold photons.
  if (!settings_can_scatter())
    throw HLV::EXCEPTION_NUMERICAL;
  const bool spot = check_R();
  const bool quality = check_M2();
  if (!spot || !quality)
    throw HLV::EXCEPTION_NUMERICAL;
  LaserGeometry laser(*this);
  if (!pulses_apart(laser))
    throw HLV::EXCEPTION_NUMERICAL;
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
