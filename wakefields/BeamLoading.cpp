// The structure model of BeamLoading: construction, resampling of the profiles, fill
// time, short-range wake and the steady state.
#include "wakefields/BeamLoading.hh"

#include "core/Constants.hh"
#include "core/ConstructionFailure.hh"
#include "core/Messages.hh"
#include "core/Storage.hh"
#include "element/Interruption.hh"
#include "wakefields/BeamLoading_detail.hh"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <utility>

using namespace beam_loading_detail;

namespace {

constexpr double C_MM_PER_S = 2.99792458e11;

// Bytes of work storage per bin of a bunch: the charge per thread, the transforms of twice
// the bins, the potential.
constexpr size_t STORAGE_PER_BIN = 16 * sizeof(double) + 8 * sizeof(std::complex<double>);

// 2^p - 1 for the smallest power of two 2^p above n; 0 stays 0.  A count whose storage no
// memory could hold is refused (std::bad_alloc) before it is rounded up.
size_t bins_for_fft(size_t n)
{
  HLV::require_storage(n, 2 * STORAGE_PER_BIN);
  if (n == 0)
    return 0;
  size_t p = 1;
  while (p <= n) p <<= 1;
  return p - 1;
}

// Simpson's rule over samples y of unit spacing, the last interval by the three-point
// rule when their number is even.
double simpson(const std::vector<double> &y)
{
  const size_t n = y.size();
  if (n < 3)
    return n == 2 ? 0.5 * (y[0] + y[1]) : 0.0;
  const size_t e = n % 2 == 1 ? n - 1 : n - 2;
  double S = y[0] + y[e];
  for (size_t i = 1; i < e; ++i) S += (i % 2 == 1 ? 4.0 : 2.0) * y[i];
  S /= 3.0;
  if (n % 2 == 0)
    S += (8.0 * y[n - 2] + 5.0 * y[n - 1] - y[n - 3]) / 12.0;
  return S;
}

} // namespace

BeamLoading::BeamLoading(size_t Ncells, double frequency, double phase_advance_, const Mesh1d &Q_,
                         const Mesh1d &r_Q_, const Mesh1d &vg_, size_t nbins_)
  : vg(1), dvg(1), r_Q(1), dr_Q(1), Q(1), phase_advance(phase_advance_)
{
  vg.setZero(), dvg.setZero(), r_Q.setZero(), dr_Q.setZero(), Q.setZero();
  construct([&] { prepare_mesh(Ncells, frequency, phase_advance_, Q_, r_Q_, vg_, nbins_); });
}

BeamLoading::BeamLoading(size_t Ncells, double frequency, double phase_advance_, const Mesh1d &Q_,
                         const Mesh1d &r_Q_, const Mesh1d &vg_, double population, double charge,
                         double bunch_frequency, size_t nbins_)
  : vg(1), dvg(1), r_Q(1), dr_Q(1), Q(1), phase_advance(phase_advance_), no_steady(false)
{
  vg.setZero(), dvg.setZero(), r_Q.setZero(), dr_Q.setZero(), Q.setZero();
  construct([&] {
    prepare_mesh(Ncells, frequency, phase_advance_, Q_, r_Q_, vg_, nbins_);
    solve_pde_steady(population * charge / HLV::C, bunch_frequency, 1.0);
  });
}

template <typename Steps>
void BeamLoading::construct(Steps &&steps)
{
  try {
    steps();
  } catch (const TrackingInterrupted &) {
    throw;   // stopped from outside: nothing went wrong
  } catch (const std::invalid_argument &refusal) {
    HLV::error() << "something went wrong initializing the beam loading field.\n";
    throw HLV::ConstructionFailure(refusal.what());
  } catch (...) {
    HLV::error() << "something went wrong initializing the beam loading field.\n";
    throw;
  }
}

void BeamLoading::prepare_mesh(size_t Ncells, double frequency, double phase_advance_, const Mesh1d_CINT &Qp,
                               const Mesh1d_CINT &rQp, const Mesh1d_CINT &vgp, size_t nbins_)
{
  const size_t nbins_fft = bins_for_fft(nbins_);
  if (Ncells == 0 || !(frequency > 0.0) || !(phase_advance_ > 0.0) || !std::isfinite(frequency) ||
      !std::isfinite(phase_advance_))
    refuse("BeamLoading requires positive Ncells, frequency, and phase advance.\n");
  const size_t M = vgp.size();
  if (M == 0 || Qp.size() != M || rQp.size() != M)
    refuse("BeamLoading structure meshes must be non-empty and have the same size.\n");

  const double freq_ = frequency / C_MM_PER_S, k_ = 2.0 * M_PI * freq_, Lcell_ = phase_advance_ / k_;
  const size_t N = mesh_node_count(Ncells, points_per_cell), Nz = N + 1;
  const double length_ = static_cast<double>(Ncells) * Lcell_;
  VectorNd vg_(Nz), dvg_(Nz), rQ_(Nz), drQ_(Nz), Q_(Nz);
  std::vector<double> inverse_vg(Nz);
  const double per_mm = static_cast<double>(M - 1) / length_;
  double rQ_sum = 0.0, Q_min = HUGE_VAL, vg_max_ = -HUGE_VAL;
  bool standing = false, travelling = false;
  for (size_t i = 0; i < Nz; ++i) {
    const double x = std::min(static_cast<double>(M - 1), static_cast<double>(i) * static_cast<double>(M - 1) /
                                                             static_cast<double>(N));
    vg_[i] = vgp(x), dvg_[i] = vgp.deriv(x) * per_mm;
    rQ_[i] = rQp(x), drQ_[i] = rQp.deriv(x) * per_mm;
    Q_[i] = Qp(x);
    if (!(vg_[i] >= 0.0 && vg_[i] < 1.0) || !(Q_[i] > 0.0) || !(rQ_[i] > 0.0) || !std::isfinite(Q_[i] + rQ_[i]))
      refuse("BeamLoading requires non-negative group velocity and positive Q and R/Q.\n");
    standing = standing || vg_[i] == 0.0;
    travelling = travelling || vg_[i] > 0.0;
    inverse_vg[i] = vg_[i] == 0.0 ? HUGE_VAL : 1.0 / vg_[i];
    rQ_sum += rQ_[i] / (1.0 - vg_[i]);
    Q_min = std::min(Q_min, Q_[i]);
    vg_max_ = std::max(vg_max_, vg_[i]);
  }
  if (standing && travelling)
    refuse("BeamLoading group velocity must be either zero everywhere (SW) or positive everywhere (TW).\n");

  vg = std::move(vg_), dvg = std::move(dvg_), r_Q = std::move(rQ_), dr_Q = std::move(drQ_), Q = std::move(Q_);
  freq = freq_, k = k_, Lcell = Lcell_, length = length_, vg_max = vg_max_;
  phase_advance = phase_advance_;
  tfill = standing ? HUGE_VAL : simpson(inverse_vg) * Lcell / static_cast<double>(points_per_cell);
  wake_length = 10.0 * Q_min / k;
  // What one charge leaves behind, per pC: omega R/Q / (2 (1 - vg)) (R = V^2/P), the field
  // sliding back at c - vg behind the charge; the charge itself sees half of it.
  const double A = 0.5 * k * C_MM_PER_S * (rQ_sum / static_cast<double>(Nz)) * 1e-12;
  if (standing)
    sw_wake_function(A, 2.0 * Q_min / k);
  else
    tw_wake_function(A);
  nbins = nbins_fft;
}

// A standing-wave cavity rings after the charge: A e^(-s/lambda) cos(k s).
void BeamLoading::sw_wake_function(double A, double decay_length)
{
  const double h = mesh_step();
  const size_t n_w = checked_count(std::floor(wake_length / h) + 1.0);
  wake_function = Mesh1d(n_w);
  for (size_t m = 0; m < n_w; ++m) {
    const double s = static_cast<double>(m) * h;
    wake_function.elem(m) = A * std::exp(-s / decay_length) * std::cos(s * k);
  }
  wake_function.elem(0) = A / 2;
}

// The field of one elementary charge passing at c, by the upwind scheme of the gradient
// (time step h), seen by a charge m steps behind it along its path through the structure
// and averaged over the length: node m.  Two columns of the field are kept: each is read
// for every distance behind the source as soon as it is made.
void BeamLoading::tw_wake_function(double A)
{
  const size_t Nz = mesh_points(), N = Nz - 1;
  const double h = mesh_step();
  t_span = std::min(tfill, wake_length);
  const double nT = std::floor(tfill / h), n_s = std::floor(t_span / h);
  const size_t n_w = n_s > static_cast<double>(N) ? checked_count(n_s - static_cast<double>(N)) : 1;
  const size_t steps = checked_count(std::min(nT, static_cast<double>(n_w + N)));
  std::vector<double> wake(n_w, 0.0), phase(n_w);
  for (size_t m = 0; m < n_w; ++m) phase[m] = std::cos(static_cast<double>(m) * h * k);
  const std::vector<double> a = upwind_coefficients();
  // 1/(e c) with c in mm/s: one elementary charge crossing a step h is 1/(that h) A.
  const double source = 1.0 / (20819433.270935602 * h);
  std::vector<double> E(Nz, 0.0), next(Nz, 0.0);
  for (size_t j = 0; j < steps; ++j) {
    HLV::check_for_interruption();
    for (size_t i = 1; i < Nz; ++i)
      next[i] = (vg[i] * E[i - 1] / h + a[i] * E[i] - (i == j ? source * r_Q[i] * k * 0.5 : 0.0)) * h;
    std::swap(E, next);
    for (size_t x = 1; x <= std::min(N, j + 1); ++x) {
      const size_t m = j + 1 - x;
      if (m < n_w)
        wake[m] += phase[m] * E[x];
    }
  }
  wake_function = Mesh1d(n_w);
  const double scale = -h * HLV::pC / length;
  for (size_t m = 0; m < n_w; ++m) wake_function.elem(m) = wake[m] * scale;
  wake_function.elem(0) = A / 2;
}

std::vector<double> BeamLoading::upwind_coefficients() const
{
  const double h = mesh_step();
  std::vector<double> a(mesh_points());
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = dr_Q[i] * vg[i] * 0.5 / r_Q[i] - 0.5 * dvg[i] - 0.5 * k / Q[i] - vg[i] / h + 1.0 / h;
  return a;
}

void BeamLoading::solve_pde_steady(double bunch_charge, double bunch_frequency, double scale)
{
  const double I = bunch_charge * bunch_frequency * scale;
  if (!std::isfinite(I))
    refuse("BeamLoading steady state requires a finite beam current.\n");
  if (!(vg_max > 0.0)) {
    HLV::warning() << "BeamLoading has no steady state for a standing-wave structure (zero group velocity): "
                      "the steady state is skipped.\n";
    return;
  }
  const size_t Nz = mesh_points();
  const double h = mesh_step();
  Mesh1d G_(Nz);
  G_.elem(0) = 0.0;
  for (size_t i = 0; i + 1 < Nz; ++i) {
    const double F = r_Q[i] * k * I * 0.5 / vg[i] * h;
    const double A = dvg[i] * (-h) * 0.5 / vg[i] + dr_Q[i] * h / r_Q[i] * 0.5 - h * k * 0.5 / vg[i] / Q[i] + 1.0;
    G_.elem(i + 1) = A * G_.elem(i) - F;
  }
  G_steady = std::move(G_);
}
