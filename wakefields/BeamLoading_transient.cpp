// The time-dependent tables of BeamLoading: the transient of a train, and the unloaded
// gradient of a structure that fills, with the cells of its RF field.
#include "wakefields/BeamLoading.hh"

#include "core/Messages.hh"
#include "element/Interruption.hh"
#include "rf/RF_Field.hh"
#include "wakefields/BeamLoading_detail.hh"

#include <gsl/gsl_integration.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

using namespace beam_loading_detail;

// What detect_cells finds, kept apart from the members until commit_cells, so that a refused field
// map or a stop halfway leaves the old state whole.
struct BeamLoading::Cells {
  double z0 = 0.0;          // mm, the first cell
  Mesh1d flat;              // V/m, the full unloaded profile by mesh point
};

namespace {

constexpr double C_MM_PER_S = 2.99792458e11;
constexpr double ELEMENTARY_CURRENT_STEP = 20819433.270935602;   // 1/(e c), c in mm/s

double on_axis_Ez(const RF_Field &field, double z) { return field.get_field_abs(0.0, 0.0, z, 0.0).first[2]; }

// The mean of |Ez| over [a, a + L] by the adaptive 61-point Gauss-Kronrod rule.
double cell_mean(const RF_Field &field, gsl_integration_workspace *w, double a, double L)
{
  // Without a workspace the mean is 0 rather than a call into GSL on null.
  if (!w)
    return 0.0;
  gsl_function f;
  f.function = [](double z, void *p) { return on_axis_Ez(*static_cast<const RF_Field *>(p), z); };
  f.params = const_cast<RF_Field *>(&field);
  double result = 0.0, error = 0.0;
  // The absolute tolerance is 0, so the relative 1e-7 decides. The limit of 1000 intervals must
  // not exceed the size detect_cells allocates for the workspace.
  gsl_integration_qag(&f, a, a + L, 0.0, 1e-7, 1000, GSL_INTEG_GAUSS61, w, &result, &error);
  return result / L;
}

} // namespace

// Cells are the strict interior maxima of |Ez| on the axis at time 0, sampled every mesh
// step; the full unloaded profile at a mesh point is the mean of |Ez| over one cell length
// from the peak of its cell.
BeamLoading::Cells BeamLoading::detect_cells(const RF_Field &field) const
{
  // Must outlive the peak search and the cell means: both evaluate the field, and refuse() may
  // leave in between.
  ZeroT0WhileUnset t0_guard(field);
  // One step short of the length in mm, so that the look-ahead sample at z + h stays inside the
  // field.
  const double h = mesh_step(), end = 1000.0 * field.get_length() - h;
  std::vector<double> peaks;
  double e_prev = on_axis_Ez(field, 0.0), z = h, e_cur = on_axis_Ez(field, h);
  for (size_t n = 0; z < end && n < 100000000; ++n) {
    if (n % 1024 == 0)
      HLV::check_for_interruption();
    const double e_next = on_axis_Ez(field, z + h);
    // Strict on both sides: two equal samples at a crest give no peak.
    if (e_cur > e_prev && e_cur > e_next)
      peaks.push_back(z);
    e_prev = e_cur, e_cur = e_next, z += h;
  }
  if (peaks.empty())
    refuse("unable to detect cells in fieldmap.\n");
  Cells cells;
  cells.z0 = peaks.front();
  const size_t Nz = mesh_points();
  cells.flat = Mesh1d(Nz);
  std::unique_ptr<gsl_integration_workspace, void (*)(gsl_integration_workspace *)> w(
    gsl_integration_workspace_alloc(1000), gsl_integration_workspace_free);
  for (size_t i = 0; i < Nz; ++i) {
    HLV::check_for_interruption();
    // Distances count from the first peak. With h = 1 and Lcell = 10, point 25 falls in cell 2 and
    // averages from peaks[2]; points past the last peak's cell reuse that peak.
    const double cell = std::floor(static_cast<double>(i) * h / Lcell);
    const size_t c = std::min(static_cast<size_t>(cell), peaks.size() - 1);
    cells.flat.elem(i) = cell_mean(field, w.get(), peaks[c], Lcell);
  }
  return cells;
}

// bunch_forces subtracts the flat profile from G_unloaded, so callers finish their table first and
// replace both together.
void BeamLoading::commit_cells(const Cells &cells)
{
  z0 = cells.z0;
  G_unloaded_flat = cells.flat;
  transient = true;
}

void BeamLoading::solve_pde_transient(double population, double bunch_frequency, size_t nbunches, double charge)
{
  // Written as a negation so that a NaN frequency is refused too; nbunches - 1 below would wrap
  // around at zero.
  if (!(bunch_frequency > 0.0) || nbunches == 0)
    refuse("Transient beam loading requires positive bunch frequency and at least one bunch.\n");
  if (!std::isfinite(population * charge) || !std::isfinite(bunch_frequency))
    refuse("Transient beam loading requires a finite bunch charge and bunch frequency.\n");
  const size_t Nz = mesh_points(), N = Nz - 1;
  // Bunches per mm of c t, the unit of the time steps, which are as long as the mesh step.
  const double h = mesh_step(), f_b = bunch_frequency / C_MM_PER_S;
  const double T = std::min(static_cast<double>(nbunches - 1) / f_b + static_cast<double>(Nz) * h, tfill);
  const size_t nT = checked_count(std::floor(T / h));
  // Steps in one RF period: a phase advance of 2 pi / 3 with 10 points per cell gives 3 * 10 = 30.
  const size_t period = std::max<size_t>(1, points_per_cell * static_cast<size_t>(std::round(2.0 * M_PI / phase_advance)));
  // Rounded to whole steps, and the rounding adds up along the train: 100 mm between bunches at h
  // = 3 gives 33 steps, so bunch 10 starts at column 330, not 333.
  const size_t spacing = checked_count(std::round((1.0 / f_b) / h));
  // The train as a current [A] by (position, time): each bunch spread evenly over one RF
  // period of steps, moving at c.
  Mesh2d S(Nz, checked_count(static_cast<double>(nT) + 1.0));
  const double I = (1.0 / h) * population * charge / (static_cast<double>(period) * ELEMENTARY_CURRENT_STEP);
  // A bunch entering at column c0 is at point m in column c0 + m. Contributions add, so bunches
  // closer than a period overlap.
  for (size_t b = 0; b < nbunches && b * spacing <= nT; ++b) {
    HLV::check_for_interruption();
    for (size_t r = 0; r < period; ++r)
      for (size_t c0 = b * spacing + r, m = 0; m <= N && c0 + m <= nT; ++m)
        S.elem(m, c0 + m) += I;
  }
  Mesh2d G_(Nz, nT + 1);
  const std::vector<double> a = upwind_coefficients();
  // Explicit step: column j + 1 reads column j alone, so time must be the outer loop. Row 0, the
  // entrance, is not written.
  for (size_t j = 0; j < nT; ++j) {
    HLV::check_for_interruption();
    for (size_t i = 1; i < Nz; ++i)
      G_.elem(i, j + 1) = (vg[i] * G_.elem(i - 1, j) / h + a[i] * G_.elem(i, j) - k * r_Q[i] * S.elem(i, j) * 0.5) * h;
  }
  G = std::move(G_);
  t_span = T;
}

void BeamLoading::set_unloaded_gradient(const std::vector<double> &P, double dt, double t_offset_,
                                        const RF_Field &field)
{
  if (P.empty() || !(dt > 0.0) || !std::isfinite(dt))
    refuse("BeamLoading input power waveform must be non-empty and have a positive time step.\n");
  if (!std::all_of(P.begin(), P.end(), [](double p) { return p >= 0.0 && std::isfinite(p); }))
    refuse("BeamLoading input power waveform must be finite and non-negative.\n");
  if (!std::isfinite(t_offset_))
    refuse("BeamLoading time offset must be finite.\n");
  const Cells cells = detect_cells(field);
  const size_t Nz = mesh_points(), N = Nz - 1;
  const double h = mesh_step(), pulse = static_cast<double>(P.size() - 1) * dt;
  const bool standing = !(vg_max > 0.0);
  // The table covers the pulse plus, for a travelling wave, the filling time, so that the pulse's
  // end can still cross the structure.
  const size_t n_t = checked_count(std::floor(pulse / h + (standing ? 0.0 : tfill / h)) + 1.0);
  Mesh2d table(Nz, n_t);
  if (standing) {
    HLV::warning() << "Compensation technique not available for SW structures. Try set_early_injection.\n";
  } else {
    Mesh1d samples(P.size());
    std::copy(P.begin(), P.end(), samples.data());
    const Mesh1d_CINT power(samples);
    // Turns input power into the square of the entrance gradient; it divides by vg[0], hence only
    // in this branch.
    const double last = static_cast<double>(P.size() - 1), to_gradient = k * r_Q[0] * 1000.0 / vg[0];
    const std::vector<double> a = upwind_coefficients();
    table.elem(0, 0) = std::sqrt(P[0] * to_gradient);
    for (size_t j = 1; j < n_t; ++j) {
      HLV::check_for_interruption();
      // Interpolation may dip below zero between samples, which the square root would turn into
      // NaN. Past the pulse the last sample holds: with 5 samples, dt = 10 and h = 2, columns from
      // 20 on read P[4].
      table.elem(0, j) = std::sqrt(std::max(0.0, power(std::min(static_cast<double>(j) * h / dt, last))) * to_gradient);
      for (size_t i = 1; i <= N; ++i)
        table.elem(i, j) = (table.elem(i - 1, j - 1) * vg[i] / h + a[i] * table.elem(i, j - 1)) * h;
    }
  }
  commit_cells(cells);
  G_unloaded = std::move(table);
  // With table_start 0, bunch_forces reads column (t - t_ref + t_offset) / h: an offset of 30 at h
  // = 2 puts the reference time at column 15.
  t_offset = t_offset_;
  table_start = 0.0;
}

void BeamLoading::set_early_injection(const double &t_inj, const RF_Field &field)
{
  if (!std::isfinite(t_inj))
    refuse("BeamLoading injection time must be finite.\n");
  const Cells cells = detect_cells(field);
  const size_t Nz = mesh_points();
  // Five time constants fit in wake_length, where the fraction reaches 1 - exp(-5), about 0.993.
  const double h = mesh_step(), tau = wake_length / 5.0;
  const double columns = (wake_length - t_inj) / h;
  // At least one column, even when injection comes after wake_length; bunch_forces holds the last
  // column for later times.
  const size_t n_t = checked_count(std::floor(columns > 1.0 ? columns : 1.0));
  Mesh2d table(Nz, n_t);
  for (size_t i = 0; i < n_t; ++i) {
    HLV::check_for_interruption();
    const double fraction = 1.0 - std::exp(-(static_cast<double>(i) * h + t_inj) / tau);
    for (size_t j = 0; j < Nz; ++j) table.elem(j, i) = fraction * cells.flat.elem(j);
  }
  commit_cells(cells);
  G_unloaded = std::move(table);
  // Offset and start are equal and cancel in bunch_forces, so the reference time reads column 0,
  // which is already filled to 1 - exp(-t_inj / tau).
  t_offset = t_inj;
  table_start = t_inj;
}
