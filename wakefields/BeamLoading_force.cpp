// The forces of BeamLoading on bunches and trains, written once for both bunch kinds.
//
// A bunch is laid along its arrival delay: along S the arrival time t, in time -Z (the
// head, largest Z, arrives first).  Its bins run from the head (bin 0) to the tail (bin
// nbins); its wake potential is computed per bin, and the gradient terms per particle.
#include "wakefields/BeamLoading.hh"

#include "core/Constants.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/Interruption.hh"
#include "src-numtools/FFTPlanCache.hh"
#include "wakefields/BlockSums.hh"
#include "wakefields/BunchBins.hh"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <type_traits>

namespace {

constexpr double INF = HUGE_VAL;
// The row of a selected particle that is not finite: it is lost.
constexpr double NAN_ROW = std::numeric_limits<double>::quiet_NaN();
// Nodes over a bunch of the gradient terms' table along S: the cosine of the phase
// interpolated linearly between them is exact to (k width / 1023)^2 / 8.
constexpr size_t GRADIENT_NODES = 1024;

// What differs between the two bunch kinds.
inline double delay_of(const Particle &p) { return p.t; }
inline double delay_of(const ParticleT &p) { return -p.Z; }
// The velocity that turns a delay into an arrival time.
inline double beta_of(const Particle &) { return 1.0; }
inline double beta_of(const ParticleT &p)
{
  const double E = p.get_total_energy();
  return E > 0.0 ? p.Pz / E : 0.0;
}
// A delay over a velocity as an arrival time, 0 for a particle at rest.
inline double arrival(double delay, double beta) { return beta != 0.0 ? delay / beta : 0.0; }

// Intervals of the gradient terms' table over a bunch along S, the finest mesh laid over a
// bunch: the wake's bins split evenly.
inline size_t gradient_intervals(size_t nbins)
{
  const size_t split = nbins > 0 ? (GRADIENT_NODES + nbins - 1) / nbins : GRADIENT_NODES;
  return std::max<size_t>(nbins, 1) * split;
}

inline double clamp_index(double x, size_t n)
{
  return std::min(static_cast<double>(n) - 1.0, std::fmax(0.0, x));
}

} // namespace

struct BeamLoading::BunchPart {
  bool active = false;              // the bunch has selected finite particles
  double first = INF, last = -INF;  // delays of the head and the tail
  double width = 0.0;
  double mean = 0.0;                // mean delay
  double beta = 1.0;                // of the average particle
  double charge_pC = 0.0;           // of the selected particles
  BunchBins bins;                   // the wake's bins along the delay
  Mesh1d charge{1};                 // pC per bin
  Mesh1d_LINT potential{1};         // V/m per bin

  double node_delay(size_t m, size_t nbins) const
  {
    return nbins > 0 ? static_cast<double>(m) * width / static_cast<double>(nbins) : 0.0;
  }
};

namespace {

// The selected particles' range of delays.
struct Window {
  bool any = false;
  double first = INF, last = -INF;

  void add(const Window &w)
  {
    any = any || w.any;
    first = std::min(first, w.first), last = std::max(last, w.last);
  }
};
// The sums of the first pass beside the window: the alive particles' weighted sum of delays
// (the mean arrival: along S weighted by N, in time by 1/beta_z as the bunch's mean S is).
enum : size_t { WEIGHT, WEIGHTED_DELAY, MEAN_SUMS };

inline void add_to_mean(double *sums, const Particle &p)
{
  sums[WEIGHT] += p.N;
  sums[WEIGHTED_DELAY] += p.N * p.t;
}
inline void add_to_mean(double *sums, const ParticleT &p)
{
  const double b = beta_of(p);
  sums[WEIGHT] += 1.0 / b;
  sums[WEIGHTED_DELAY] += -p.Z / b;
}

// The mean over the alive particles; 0 when their weight is 0 or not finite.
inline double mean_of(double weight, double weighted)
{
  const double m = weighted / weight;
  return weight != 0.0 && std::isfinite(weight) && std::isfinite(m) ? m : 0.0;
}

inline double beta_of_average(const Bunch6d &, const ParticleSelector &) { return 1.0; }
inline double beta_of_average(const Bunch6dT &b, const ParticleSelector &selector)
{
  return beta_of(b.get_average_particle(selector));
}

} // namespace

// Two passes on the thread pool: the window and the mean arrival; then the charge per bin
// and the charge.  The sums run over fixed blocks of particles and are added in block
// order (BlockSums.hh), so that they are the same bits for any thread count; the window is
// a minimum and a maximum.  The work is split between the passes as the deposit is the
// heavier one, and each running sum stays in a register over its block (written through
// the block's pointer, which may alias it, it would be stored and loaded per particle).
template <class BUNCH>
void BeamLoading::measure_bunch(BunchPart &part, const BUNCH &bunch, const ParticleSelector &selector) const
{
  const auto &particles = bunch.get_particles();
  const SelectorCall selected(selector);
  const size_t threads = std::max<size_t>(1, HLV::number_of_threads), N = bunch.size();
  std::vector<double> scratch;
  Window window;
  std::mutex merge;
  const double *mean_sums = sum_in_blocks(scratch, threads, N, MEAN_SUMS, [&](size_t i0, size_t i1, double *sums) {
    Window w;
    double mean[MEAN_SUMS] = {};
    for (size_t i = i0; i < i1; ++i) {
      const auto &p = particles[i];
      if (!finite_particle(p))
        continue;
      if (p.is_valid())
        add_to_mean(mean, p);
      if (selected(p)) {
        w.any = true;
        w.first = std::min(w.first, delay_of(p));
        w.last = std::max(w.last, delay_of(p));
      }
    }
    sums[WEIGHT] += mean[WEIGHT], sums[WEIGHTED_DELAY] += mean[WEIGHTED_DELAY];
    const std::lock_guard<std::mutex> lock(merge);
    window.add(w);
  });
  part.mean = mean_of(mean_sums[WEIGHT], mean_sums[WEIGHTED_DELAY]);
  part.active = window.any, part.first = window.first, part.last = window.last;
  if (!part.active)
    return;
  // A bunch that cannot be binned, on the finest mesh laid over it, is one bin at its head
  // holding all its charge (BunchBins).
  part.width = N > 1 ? BunchBins::length(part.first, part.last, gradient_intervals(nbins)) : 0.0;
  part.bins = BunchBins::over(part.first, part.width, nbins);
  const size_t n = nbins + 1;
  const double *sums = sum_in_blocks(scratch, threads, N, n + 1, [&](size_t i0, size_t i1, double *bins) {
    double charge = 0.0;
    for (size_t i = i0; i < i1; ++i) {
      const auto &p = particles[i];
      if (!selected(p) || !finite_particle(p))
        continue;
      const double q = p.Q * p.N / HLV::pC, x = part.bins(delay_of(p));
      const size_t j = std::min(static_cast<size_t>(x), nbins > 0 ? nbins - 1 : 0);
      const double f = x - static_cast<double>(j);
      bins[j] += q * (1.0 - f);
      if (f != 0.0)
        bins[j + 1] += q * f;
      charge += q;
    }
    bins[n] += charge;
  });
  part.charge = Mesh1d(n);
  part.potential = Mesh1d_LINT(n);
  for (size_t m = 0; m < n; ++m) part.charge.elem(m) = sums[m];
  part.charge_pC = sums[n];
  part.beta = beta_of_average(bunch, FiniteSelector(selector));
}

// Node 0 of the table holds the charge's own share, half of what it leaves behind: only
// at s = 0 exactly is the wake that half.  Any distance behind it reads the whole of node
// 0, so that a bunch shorter than a step loses what its charge at one point would (each
// particle feeling, on average, half of what the whole bunch leaves) and not half of that;
// beyond the table's last node its value holds.
double BeamLoading::wake_behind(double s) const
{
  const Mesh1d_LINT &wake = wake_function;
  if (!(s > 0.0))
    return wake(0.0);
  const double x = s / mesh_step(), whole = 2.0 * wake(0.0);
  const size_t n_w = wake.size();
  if (n_w == 1)
    return whole;
  if (x < 1.0)
    return whole + (wake(1.0) - whole) * x;
  return wake(std::min(static_cast<double>(n_w) - 1.0, x));
}

// The potential of the bunch's own charge: each bin feels its own bin and those ahead,
// sample(m) being the wake m bins behind; the linear convolution by transforms of twice
// the bins.
void BeamLoading::self_wake(BunchPart &part) const
{
  if (!short_range || !part.active)
    return;
  const size_t n = nbins + 1, M = 2 * n;
  std::vector<std::complex<double>> q(M), w(M), Q_(M), W(M);
  for (size_t m = 0; m < n; ++m) {
    q[m] = part.charge.elem(m);
    w[m] = wake_behind(part.node_delay(m, nbins));
  }
  fft_c2c(q.data(), Q_.data(), M, FFTDirection::Forward);
  fft_c2c(w.data(), W.data(), M, FFTDirection::Forward);
  for (size_t j = 0; j < M; ++j) Q_[j] *= W[j];
  fft_c2c(Q_.data(), q.data(), M, FFTDirection::Backward);
  for (size_t m = 0; m < n; ++m) part.potential.elem(m) += q[m].real() / static_cast<double>(M);
}

// Without a steady state, the bunches ahead within the wake's reach act as point charges
// at their tails; across the bunch the wake takes the RF phase of each bin relative to the
// bunch's mean arrival.
void BeamLoading::wakes_ahead(std::vector<BunchPart> &parts) const
{
  const double reach = mesh_step() * (static_cast<double>(wake_function.size()) - 1.0);
  for (BunchPart &b : parts) {
    HLV::check_for_interruption();
    if (!b.active)
      continue;
    for (const BunchPart &s : parts) {
      const double gap = b.last - s.last;
      if (!s.active || !(gap > 0.0 && gap < reach))
        continue;
      const double V = wake_behind(gap) * s.charge_pC;
      for (size_t m = 0; m <= nbins; ++m)
        b.potential.elem(m) += V * std::cos(k * arrival(b.first + b.node_delay(m, nbins) - b.mean, b.beta));
    }
  }
}

// Per particle: Q G_steady cos(k dt) and |Q| (G_unloaded - G_flat) cos(k dt) for the
// gradients, -Q V for the wakes.  Every row is written (zero for a particle left out).
// Along S every particle stands at the kick's position and its delay is its time, so the
// gradient terms depend on the delay alone: they are tabulated over the bunch on a fine
// mesh and interpolated, as the wake potential is.
template <class BUNCH>
void BeamLoading::bunch_forces(MatrixNd &F, const BUNCH &bunch, const BunchPart &part, double S_mm,
                               const ParticleSelector &selector) const
{
  const auto &particles = bunch.get_particles();
  const SelectorCall selected(selector);
  const size_t Nz = mesh_points(), n_t = G_unloaded.size2();
  const double h = mesh_step(), t_shift = t_ref - t_offset + table_start;
  const bool steady_on = !no_steady, transient_on = transient;
  // The gradients at position index z, delay d and time t, their phase not applied.
  const auto steady_at = [&](double z) { return steady_on ? G_steady(z) : 0.0; };
  const auto transient_at = [&](double z, double t) {
    return transient_on ? G_unloaded(z, clamp_index((t - t_shift) / h, n_t)) - G_unloaded_flat(z) : 0.0;
  };
  double *rows = F.data();
  if constexpr (std::is_same_v<BUNCH, Bunch6d>) {
    // Nodes of the table: the wake's bins split evenly, so that the wake potential, linear
    // between its bins, is the table's own line between its nodes.
    const double z = clamp_index((S_mm - z0) / h, Nz);
    const size_t nodes = part.width > 0.0 ? gradient_intervals(nbins) + 1 : 1;
    const BunchBins table = BunchBins::over(part.first, part.width, nodes - 1);
    Mesh1d_LINT loaded(nodes), filling(nodes);   // times Q, times |Q|
    for (size_t m = 0; m < nodes; ++m) {
      const double d = table.node(m), c = std::cos(k * (d - part.mean));
      loaded.elem(m) = steady_at(z) * c - part.potential(part.bins(d));
      filling.elem(m) = transient_at(z, d) * c;
    }
    parallel_for(HLV::number_of_threads, size_t(0), bunch.size(), [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) {
        const Particle &p = particles[i];
        double *row = rows + 3 * i;
        if (!selected(p) || !finite_particle(p)) {
          row[0] = row[1] = row[2] = selected(p) ? NAN_ROW : 0.0;
          continue;
        }
        const double u = table(p.t);
        row[0] = row[1] = 0.0;
        row[2] = (p.Q * loaded(u) + (transient_on ? std::fabs(p.Q) * filling(u) : 0.0)) / 1e6;
      }
    });
  } else {
    parallel_for(HLV::number_of_threads, size_t(0), bunch.size(), [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) {
        const ParticleT &p = particles[i];
        double *row = rows + 3 * i;
        row[0] = row[1] = row[2] = 0.0;
        if (!selected(p))
          continue;
        if (!finite_particle(p)) {
          row[0] = row[1] = row[2] = NAN_ROW;
          continue;
        }
        const double delay = delay_of(p), z = clamp_index((p.Z - z0) / h, Nz);
        double gradient = p.Q * steady_at(z) + std::fabs(p.Q) * transient_at(z, bunch.t);
        if (gradient != 0.0)
          gradient *= std::cos(k * arrival(delay - part.mean, beta_of(p)));
        row[2] = (gradient - p.Q * part.potential(part.bins(delay))) / 1e6;
      }
    });
  }
}

namespace {

// The time of the first selected finite particle of the first bunch that has one: along S
// its own, in time the bunch's.
inline bool first_time(const Bunch6d &b, const ParticleSelector &selector, double &t)
{
  const SelectorCall selected(selector);
  for (const Particle &p : b.get_particles())
    if (selected(p) && finite_particle(p)) {
      t = p.t;
      return true;
    }
  return false;
}
inline bool first_time(const Bunch6dT &b, const ParticleSelector &selector, double &t)
{
  const SelectorCall selected(selector);
  for (const ParticleT &p : b.get_particles())
    if (selected(p) && finite_particle(p)) {
      t = b.t;
      return true;
    }
  return false;
}

} // namespace

// The forces on bunches[0 .. B): one bunch, or a train whose bunches also feel the wakes
// of those ahead.
template <class BUNCH>
void BeamLoading::forces_(MatrixNd *const *F, const BUNCH *const *bunches, size_t B, double S_mm,
                          const ParticleSelector &selector)
{
  for (size_t b = 0; b < B; ++b) F[b]->resize(Eigen::Index(bunches[b]->size()), 3);
  for (size_t b = 0; b < B && std::isnan(t_ref); ++b)
    if (first_time(*bunches[b], selector, t_ref))
      break;
  if (std::isnan(t_ref)) {
    for (size_t b = 0; b < B; ++b) F[b]->setZero();
    return;
  }
  std::vector<BunchPart> parts(B);
  for (size_t b = 0; b < B; ++b) {
    // A long train takes seconds: Ctrl-C is heard between its bunches.
    HLV::check_for_interruption();
    measure_bunch(parts[b], *bunches[b], selector);
    self_wake(parts[b]);
  }
  if (no_steady && B > 1)
    wakes_ahead(parts);
  for (size_t b = 0; b < B; ++b) {
    HLV::check_for_interruption();
    if (parts[b].active)
      bunch_forces(*F[b], *bunches[b], parts[b], S_mm, selector);
    else
      F[b]->setZero();
  }
}

namespace {

template <class TRAIN>
auto pointers_of(std::valarray<MatrixNd> &F, const TRAIN &train)
{
  F.resize(train.size());
  std::vector<MatrixNd *> f(train.size());
  std::vector<const typename TRAIN::value_type *> b(train.size());
  for (size_t i = 0; i < train.size(); ++i) f[i] = &F[i], b[i] = &train[i];
  return std::make_pair(f, b);
}

} // namespace

Beam BeamLoading::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double,
                                const ParticleSelector &selector)
{
  const auto [f, b] = pointers_of(F, beam);
  forces_(f.data(), b.data(), beam.size(), S_mm, selector);
  return Beam();
}

BeamT BeamLoading::compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double,
                                 const ParticleSelector &selector)
{
  const auto [f, b] = pointers_of(F, beam);
  forces_(f.data(), b.data(), beam.size(), 0.0, selector);
  return BeamT();
}

Bunch6d BeamLoading::compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double,
                                   const ParticleSelector &selector)
{
  MatrixNd *f = &F;
  const Bunch6d *b = &bunch;
  forces_(&f, &b, 1, S_mm, selector);
  return Bunch6d(0);
}

Bunch6dT BeamLoading::compute_force(MatrixNd &F, const Bunch6dT &bunch, double, const ParticleSelector &selector)
{
  MatrixNd *f = &F;
  const Bunch6dT *b = &bunch;
  forces_(&f, &b, 1, 0.0, selector);
  return Bunch6dT(0);
}
