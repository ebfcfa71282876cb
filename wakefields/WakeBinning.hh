#pragma once
// The binned wake convolution that every wake effect shares.  A bunch is binned along its
// length (arrival time t along S, position Z in time), its charge q = Q N / pC [pC] and
// its dipole moments x q, y q [pC mm] deposited linearly on nbins + 1 nodes, and the
// three profiles convolved with the wake functions averaged over the bins, node by node
// behind the head (WakeKernel.hh).  Transforms of length 2 nbins + 2 make the circular
// convolution the linear one.
// The potentials Vz, Vx, Vy [V/m] are interpolated back linearly to every particle, whose
// force row is -Q V / 1e6 [MeV/m].
//
// Head and tail: the head is the earliest t (the foremost Z); bin coordinate
// u = (c - c_head) nbins / range, c = t, resp. -Z, so that u = 0 at the head and
// u = nbins at the tail (BunchBins).  Only finite particles are binned; a selected one
// that is not gets a NaN row.
//
// Determinism: the range is a minimum and a maximum; the deposit is a sum in fixed blocks
// of particles added in block order (BlockSums.hh).  The forces are thus the same bits for
// every thread count.
//
// The work storage (profiles, samples, spectra, partial profiles) lives in the object and
// keeps its capacity from call to call: one computation at a time per object.
#include "beam/Particle.hh"
#include "beam/ParticleSelector.hh"
#include "beam/ParticleT.hh"
#include "core/Constants.hh"
#include "core/MatrixNd.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/Storage.hh"
#include "element/Interruption.hh"
#include "wakefields/BlockSums.hh"
#include "wakefields/BunchBins.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <vector>

namespace wake_binning {

// The coordinate that grows from head to tail [mm/c or mm], and the transverse position.
inline double head_to_tail(const Particle &p) { return p.t; }
inline double head_to_tail(const ParticleT &p) { return -p.Z; }
inline double position_x(const Particle &p) { return p.x; }
inline double position_x(const ParticleT &p) { return p.X; }
inline double position_y(const Particle &p) { return p.y; }
inline double position_y(const ParticleT &p) { return p.Y; }

// A macro-particle's charge [pC].
template <typename P>
double charge_pC(const P &p) { return p.Q * p.N / HLV::pC; }

} // namespace wake_binning

// What an effect convolves.
struct WakeTerms {
  bool longitudinal = true;   // false: no charge profile, Fz = 0 (transverse modes only)
  bool separate_y = false;    // the y wake differs from the x wake
  double dx = 0.0, dy = 0.0;  // mm, taken off every source dipole (a cell's offset)
};

// Time [s] the last computation spent in each stage (for the benchmarks).
struct WakeKickTimings {
  double range = 0.0, deposit = 0.0, samples = 0.0, transforms = 0.0, interpolation = 0.0;
};

class WakeBinning {
public:
  size_t nbins = 63;

  // Refuses (std::bad_alloc, nothing changed) a count whose work storage no memory holds.
  void set_nbins(size_t n)
  {
    HLV::require_storage(n, storage_per_bin);
    nbins = n;
  }

  // The kernel: the wake functions averaged over the bins around s_k = -k delta,
  // k = 0 .. nbins (WakeKernel.hh): V/pC/m, V/pC/m/mm.
  std::vector<double> wake_long, wake_x, wake_y;

  // Fills F (N x 3, every row written) for a bunch of two or more particles.
  // fill(delta_m) writes wake_long, wake_x (and wake_y when terms.separate_y), each already
  // nbins + 1 long, or leaves them as they are when they still hold the kernel of delta_m.
  // A bunch that cannot be binned (all its finite selected particles at one coordinate, or
  // within a length that cannot be binned, BunchBins) is one bin holding all their charge
  // and dipole moments: each of them feels the wakes at s = 0 of the whole, as with
  // nbins = 0, so that a bunch that shrinks to no length keeps its self-wake.  One finite
  // selected particle alone takes the one-particle rule: its own w_long(0) when
  // lone_self_wake, else a zero row.  No finite selected particle: zero rows.  A selected
  // particle that is not finite gets a NaN row.
  template <typename BUNCH, typename Fill>
  void convolve(MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector, const WakeTerms &terms,
                bool lone_self_wake, Fill &&fill);

  const WakeKickTimings &get_kick_timings() const { return timings; }

private:
  struct Extent {
    double head = std::numeric_limits<double>::infinity();
    double tail = -std::numeric_limits<double>::infinity();
    size_t count = 0;   // finite selected particles
  };

  // Bytes of work storage per bin: profiles, kernels and their moments (WakeKernel), and
  // six spectra of twice the bins.
  static constexpr size_t storage_per_bin = 9 * sizeof(double) + 12 * sizeof(std::complex<double>);

  // The profiles (charge, x and y dipoles), then the potentials Vz, Vx, Vy: nbins + 2
  // nodes, the last one always 0, so that interpolation at u = nbins reads a node.
  std::vector<double> mesh_q, mesh_x, mesh_y;
  std::vector<double> partial;   // the deposit's sum, then its per-block profiles
  std::vector<Extent> extents;   // per-chunk extents of the range
  std::vector<std::complex<double>> spectrum_in, spectrum_q, spectrum_x, spectrum_y, spectrum_w, spectrum_out;
  WakeKickTimings timings;

  void convolve_profiles(const WakeTerms &terms);
  // Spectrum of `values` (m values, zero-padded to n) into `out`.
  void transform(const double *values, size_t m, size_t n, std::vector<std::complex<double>> &out);
  // Inverse transform of spectrum_out; its real parts 0 .. nbins into `potential`.
  void potentials_into(std::vector<double> &potential, size_t n);

  template <typename BUNCH>
  Extent find_extent(const BUNCH &bunch, const SelectorCall &selected, size_t nthreads);
  template <typename BUNCH>
  void deposit(const BUNCH &bunch, const SelectorCall &selected, const WakeTerms &terms, const BunchBins &bins,
               size_t nthreads);
  // Without potentials (bins == nullptr) every row is 0 but those of the selected
  // particles that are not finite.
  template <typename BUNCH>
  void interpolate(MatrixNd &F, const BUNCH &bunch, const SelectorCall &selected, const WakeTerms &terms,
                   const BunchBins *bins, size_t nthreads) const;
  // The row of the one finite selected particle of a bunch: its own w_long(0) alone, or 0.
  template <typename BUNCH>
  void lone_particle_rule(MatrixNd &F, const BUNCH &bunch, const SelectorCall &selected, bool lone_self_wake) const;
};

// ---------------------------------------------------------------------------------------

namespace wake_binning {

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point &t)
{
  const Clock::time_point now = Clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

} // namespace wake_binning

template <typename BUNCH>
WakeBinning::Extent WakeBinning::find_extent(const BUNCH &bunch, const SelectorCall &selected, size_t nthreads)
{
  const auto &particles = bunch.get_particles();
  extents.assign(nthreads, Extent());
  parallel_for(nthreads, size_t(0), particles.size(), [&](size_t chunk, size_t i0, size_t i1) {
    Extent e;
    for (size_t i = i0; i < i1; ++i) {
      const auto &p = particles[i];
      if (!selected(p) || !finite_particle(p))
        continue;
      const double c = wake_binning::head_to_tail(p);
      e.head = std::min(e.head, c);
      e.tail = std::max(e.tail, c);
      ++e.count;
    }
    extents[chunk] = e;
  });
  Extent all;
  for (const Extent &e : extents) {
    all.head = std::min(all.head, e.head);
    all.tail = std::max(all.tail, e.tail);
    all.count += e.count;
  }
  return all;
}

template <typename BUNCH>
void WakeBinning::deposit(const BUNCH &bunch, const SelectorCall &selected, const WakeTerms &terms,
                          const BunchBins &bins, size_t nthreads)
{
  const auto &particles = bunch.get_particles();
  const size_t nodes = nbins + 2, profiles = terms.longitudinal ? 3 : 2;
  const double *total = sum_in_blocks(partial, nthreads, particles.size(), profiles * nodes,
                                      [&](size_t i0, size_t i1, double *x_profile) {
    double *y_profile = x_profile + nodes;
    double *q_profile = y_profile + nodes;
    for (size_t i = i0; i < i1; ++i) {
      const auto &p = particles[i];
      if (!selected(p) || !finite_particle(p))
        continue;
      const double u = bins(wake_binning::head_to_tail(p));
      const size_t k = static_cast<size_t>(u);
      const double f = u - static_cast<double>(k), q = wake_binning::charge_pC(p);
      const double qx = (wake_binning::position_x(p) - terms.dx) * q;
      const double qy = (wake_binning::position_y(p) - terms.dy) * q;
      x_profile[k] += (1.0 - f) * qx;
      x_profile[k + 1] += f * qx;
      y_profile[k] += (1.0 - f) * qy;
      y_profile[k + 1] += f * qy;
      if (profiles == 3) {
        q_profile[k] += (1.0 - f) * q;
        q_profile[k + 1] += f * q;
      }
    }
  });
  std::vector<double> *meshes[3] = {&mesh_x, &mesh_y, &mesh_q};
  for (size_t m = 0; m < 3; ++m)
    meshes[m]->assign(nodes, 0.0);
  for (size_t m = 0; m < profiles; ++m)
    std::copy(total + m * nodes, total + (m + 1) * nodes, meshes[m]->begin());
}

template <typename BUNCH>
void WakeBinning::interpolate(MatrixNd &F, const BUNCH &bunch, const SelectorCall &selected,
                              const WakeTerms &terms, const BunchBins *bins, size_t nthreads) const
{
  const auto &particles = bunch.get_particles();
  const double *Vx = mesh_x.data(), *Vy = mesh_y.data(), *Vz = mesh_q.data();
  const bool longitudinal = terms.longitudinal;
  double *rows = F.data();
  parallel_for(nthreads, size_t(0), particles.size(), [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const auto &p = particles[i];
      double *row = rows + 3 * i;
      if (!selected(p) || !finite_particle(p) || !bins) {
        const bool lost = selected(p) && !finite_particle(p);
        row[0] = row[1] = row[2] = lost ? std::numeric_limits<double>::quiet_NaN() : 0.0;
        continue;
      }
      const double u = (*bins)(wake_binning::head_to_tail(p));
      const size_t k = static_cast<size_t>(u);
      const double f = u - static_cast<double>(k), g = 1.0 - f, minus_Q = -p.Q * 1e-6;
      row[0] = minus_Q * (g * Vx[k] + f * Vx[k + 1]);
      row[1] = minus_Q * (g * Vy[k] + f * Vy[k + 1]);
      row[2] = longitudinal ? minus_Q * (g * Vz[k] + f * Vz[k + 1]) : 0.0;
    }
  });
}

template <typename BUNCH, typename Fill>
void WakeBinning::convolve(MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector,
                           const WakeTerms &terms, bool lone_self_wake, Fill &&fill)
{
  using wake_binning::seconds_since;
  const size_t N = bunch.size(), nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  F.resize(Eigen::Index(N), 3);
  timings = WakeKickTimings();
  auto clock = wake_binning::Clock::now();
  const SelectorCall selected(selector);
  const Extent e = find_extent(bunch, selected, nthreads);
  timings.range = seconds_since(clock);
  if (e.count == 0) {
    interpolate(F, bunch, selected, terms, nullptr, nthreads);
    return;
  }
  // A bunch that cannot be binned goes through the one bin of nbins = 0, whose particles
  // all sit at the head and feel the wakes at s = 0 only; the count is the caller's again
  // afterwards, whatever way the kick ends.
  const size_t bins_asked = nbins;
  struct KeepCount {
    size_t &nbins;
    const size_t asked;
    ~KeepCount() { nbins = asked; }
  } keep{nbins, bins_asked};
  const double range = BunchBins::length(e.head, e.tail, nbins);
  if (!(range > 0.0))
    nbins = 0;
  const BunchBins bins = BunchBins::over(e.head, nbins == 0 ? 0.0 : range, nbins);
  deposit(bunch, selected, terms, bins, nthreads);
  timings.deposit = seconds_since(clock);
  HLV::check_for_interruption();
  wake_long.resize(nbins + 1);
  wake_x.resize(nbins + 1);
  wake_y.resize(nbins + 1);
  fill(nbins == 0 ? 0.0 : range / static_cast<double>(nbins) / 1000.0);
  timings.samples = seconds_since(clock);
  HLV::check_for_interruption();
  convolve_profiles(terms);
  timings.transforms = seconds_since(clock);
  HLV::check_for_interruption();
  interpolate(F, bunch, selected, terms, &bins, nthreads);
  timings.interpolation = seconds_since(clock);
  if (e.count == 1)
    lone_particle_rule(F, bunch, selected, lone_self_wake);
}

template <typename BUNCH>
void WakeBinning::lone_particle_rule(MatrixNd &F, const BUNCH &bunch, const SelectorCall &selected,
                                     bool lone_self_wake) const
{
  const auto &particles = bunch.get_particles();
  for (size_t i = 0; i < particles.size(); ++i)
    if (selected(particles[i]) && finite_particle(particles[i])) {
      double *row = F.data() + 3 * i;
      row[0] = row[1] = 0.0;
      if (!lone_self_wake)
        row[2] = 0.0;
      return;
    }
}
