// BeamLoadingSW: construction, transit-time tables, and the step of the cells.
#include "wakefields/BeamLoadingSW.hh"

#include "core/Constants.hh"
#include "core/ConstructionFailure.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/InterruptibleBlocks.hh"
#include "rf/RF_Field.hh"
#include "wakefields/BeamLoading_detail.hh"
#include "wakefields/BunchBins.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

using namespace beam_loading_detail;

namespace {

constexpr size_t AXIS = 21;         // nodes of the velocity and load axes
constexpr size_t PHASE_AXIS = 41;   // nodes over one RF period

// omega [rad per mm/c] of the field.
double field_omega(const RF_Field &field) { return 2.0 * M_PI * field.get_frequency() / 2.99792458e11; }

struct Transit {
  double factor = 0.0;      // the transit-time factor, >= 0
  double amplitude = 0.0;   // V/m, the mean |Ez| along the path
};

// One test particle of charge [e] and mass [MeV/c^2] entering [z, z_end] at beta and time
// t (the field's own time) through a field lowered by `load` while it crosses: the
// factor W/A, W the work of Re(Ez) along its path over the charge, A the integral of |Ez|.
Transit track_test_particle(const RF_Field &field, double beta, double mass, double charge, double load, double z,
                            double z_end, double t)
{
  double P = beta < 1.0 ? mass * beta / std::sqrt(1.0 - beta * beta) : HUGE_VAL;
  double h = HLV::ps / 5.0, W = 0.0, A = 0.0, L = 0.0;
  bool reached = false;
  // A particle held at rest for a whole RF period never gets going: the push of a field
  // oscillating in place adds up to nothing over a period.
  const int period = static_cast<int>(std::ceil(2.0 * M_PI / field_omega(field) / h)) + 1;
  int at_rest = 0;
  for (int n = 0; n < 100000 && !reached && at_rest <= period; ++n) {
    const std::complex<double> Ez_complex = field.get_field_complex(0.0, 0.0, z, t).first[2];
    const double Ez = Ez_complex.real(), Ez_abs = std::abs(Ez_complex);
    double dz = beta * h;
    if (beta > 0.0 && z + dz > z_end) {
      dz = z_end - z;
      h = dz / beta;
      reached = true;
    }
    W += charge * Ez * dz;
    A += Ez_abs * dz;
    L += dz;
    if (beta < 1.0) {
      P += charge * Ez / 1e6 * (1.0 - load) * h / 1000.0;
      beta = std::clamp(P / hypot2(P, mass), 0.0, 0.9999999999999999);
      at_rest = beta == 0.0 ? at_rest + 1 : 0;
    }
    t += h;
    z += dz;
  }
  return {reached && A > 0.0 ? std::max(W / A, 0.0) : 0.0, L > 0.0 ? A / L : 0.0};
}

} // namespace

BeamLoadingSW::BeamLoadingSW(const RF_Field &field, double Q_, double R_over_Q_, double Ncells, double mass,
                             double charge, double injection_fraction)
  : TT1(AXIS, PHASE_AXIS, AXIS), TT2(AXIS, PHASE_AXIS, AXIS), E_cell(1), E_unloaded(1), Q(Q_), R_over_Q(R_over_Q_)
{
  const double f = field.get_frequency();
  if (!(f > 0.0) || !(Q_ > 0.0) || !(R_over_Q_ > 0.0) || !(Ncells > 0.0) || !(mass > 0.0) || !(charge != 0.0) ||
      !(injection_fraction > 0.0) || !all_finite({f, Q_, R_over_Q_, Ncells, mass, charge, injection_fraction}))
    HLV::fail_construction("BeamLoadingSW requires positive frequency, Q, R/Q, cell count, mass, and injection "
                           "fraction, and nonzero charge.\n");
  freq = f / (299792458.0 * 1000.0);
  omega = 2.0 * M_PI * freq;
  Lcell = M_PI / omega;
  ncells = checked_count(std::ceil(Ncells));
  cell_fraction = Ncells - std::floor(Ncells);
  if (cell_fraction == 0.0)
    cell_fraction = 1.0;   // a whole cell count: the first cell is a full one
  build_tables(field, mass, charge, Ncells >= 2.0 ? 2 : 1);
  E_cell = Mesh1d(ncells);
  I_cell = VectorNd::Zero(Eigen::Index(ncells));
  It_cell = I_cell, Ib_cell = I_cell;
  tfill = 2.0 * Q / omega;
  tinj = injection_fraction * tfill;
}

// One test particle per node (i, j, l) of kind c, handed out to the thread pool one at a
// time: each writes its own node, so the tables are the same for any thread count, and
// the calling thread asks for an interruption between its particles.  Times are the
// field's own (from its t0; an unset t0 is taken as 0 for the time of the construction).
void BeamLoadingSW::build_tables(const RF_Field &field, double mass, double charge, size_t kinds)
{
  ZeroT0WhileUnset t0_guard(field);
  const double t0 = field.get_t0();
  std::array<double, 2> amplitude{0.0, 0.0};
  const size_t per_beta = PHASE_AXIS * AXIS, nodes = AXIS * per_beta, on_time = (PHASE_AXIS - 1) / 2;
  // Slow entrance velocities take the most steps: they go out first.
  interruptible_blocks(HLV::number_of_threads, kinds * nodes, [&](size_t, size_t n) {
    const size_t i = n / (kinds * per_beta), c = n / per_beta % kinds, j = n % per_beta / AXIS, l = n % AXIS;
    const double beta = static_cast<double>(i) / 20.0, load = 0.8 * static_cast<double>(l) / 20.0;
    const double z = static_cast<double>(c) * cell_fraction * Lcell;
    const double z_end = (static_cast<double>(c) + cell_fraction) * Lcell;
    const Transit T = track_test_particle(field, beta, mass, charge, load, z, z_end, t0 + phase_offset(j) + z);
    (c == 0 ? TT1 : TT2).elem(i, j, l) = T.factor;
    if (i == 20 && j == on_time && l == 0)
      amplitude[c] = T.amplitude;
  });
  E_unloaded = Mesh1d(ncells);
  for (size_t n = 0; n < ncells; ++n) E_unloaded.elem(n) = amplitude[n == 0 ? 0 : kinds - 1] / 1e6;
}

double BeamLoadingSW::phase_offset(size_t j) const
{
  return (static_cast<double>(j) / static_cast<double>(n_phase - 1) - 0.5) / freq;
}

double BeamLoadingSW::phase_node(double offset) const
{
  return (offset * freq + 0.5) * static_cast<double>(n_phase - 1);
}

size_t BeamLoadingSW::cell_index(double z) const
{
  const double m = std::floor(z / Lcell - cell_fraction + 1.0);
  if (!(m < static_cast<double>(ncells)))
    return ncells;   // beyond the last cell, or not a number
  return m > 0.0 ? static_cast<size_t>(m) : 0;
}
