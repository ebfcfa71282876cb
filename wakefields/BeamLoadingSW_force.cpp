// BeamLoadingSW in time: the force of the missing field on each particle (or on each bunch
// of a train, through its average particle), the current through each cell, and one step
// of the cells' amplitudes.
#include "wakefields/BeamLoadingSW.hh"

#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "rf/RF_Field.hh"
#include "wakefields/BunchBins.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr double CLIGHT = 299792458.0;
constexpr double NAN_ROW = std::numeric_limits<double>::quiet_NaN();
constexpr double ELEMENTARY_CURRENT_CELL = 20819433.270935602;   // 1/(e c), c in mm/s

double beta_z_of(const ParticleT &p)
{
  const double E = p.get_total_energy();
  return E > 0.0 ? p.Pz / E : 0.0;
}

} // namespace

struct BeamLoadingSW::Pass {
  std::shared_ptr<Element> owner;   // held for the call
  const RF_Field *field = nullptr;
  double t0 = 0.0;                  // mm/c, the field's reference time
  double dt = 0.0;                  // mm/c
  double e = 0.0;                   // the fraction of the field not built up at injection
};

BeamLoadingSW::Pass BeamLoadingSW::begin_pass(size_t rows, double t_bunch, double dt)
{
  Pass pass;
  pass.owner = lock_owner();
  pass.field = dynamic_cast<const RF_Field *>(pass.owner.get());
  if (!pass.field)
    throw std::logic_error("BeamLoadingSW is attached to an element that is not an RF field");
  pass.t0 = pass.field->get_t0();
  pass.dt = dt;
  pass.e = std::exp(-tinj / tfill);
  I_cell.setZero(), It_cell.setZero(), Ib_cell.setZero();
  // The entry times are counted from the field's t0 from the first call on: the phase
  // axis of the tables is.  Whether the state carries on is a flag of its own, so that no
  // time (a call ending at t0) can pass for a first call and wipe the cells' loading.
  t_last = t_bunch - pass.t0;
  if (!history || static_cast<Eigen::Index>(rows) != entry_record.rows()) {
    E_cell = E_unloaded;
    for (size_t n = 0; n < E_cell.size(); ++n) E_cell.elem(n) *= 1.0 - pass.e;
    entry_record = MatrixNd::Zero(Eigen::Index(rows), 2);
  }
  return pass;
}

// The row's force [MeV/m]: the fraction e + load of the element's own push taken away.
double BeamLoadingSW::particle_force(const Pass &pass, const ParticleT &p, double t, size_t row)
{
  const size_t m = cell_index(p.Z);
  if (m >= ncells)
    return 0.0;
  const double E = p.get_total_energy(), beta_z = E > 0.0 ? p.Pz / E : 0.0;
  double &D = entry_record(Eigen::Index(row), 0);
  if (pass.dt > D || cell_index(p.Z - beta_z * pass.dt) != m) {
    D = beta_z != 0.0 ? t_last - p.Z / beta_z : t_last;
    entry_record(Eigen::Index(row), 1) = beta_z;
  }
  const double E_fill = (1.0 - pass.e) * E_unloaded.elem(m);
  const double missing = E_fill == 0.0 ? 0.0 : std::min(0.8, 1.0 - std::fabs(E_cell.elem(m) / E_fill));
  const double load = missing > 0.0 ? missing : 0.0;
  const auto [Ef, Bf] = pass.field->get_field(p.X, p.Y, p.Z, t);
  const double Ez = Ef[2] + (E > 0.0 ? CLIGHT * (p.Px / E * Bf[1] - p.Py / E * Bf[0]) : 0.0);
  return -p.Q * (pass.e + load) * Ez / 1e6;
}

void BeamLoadingSW::add_current(double Z, double charge_e, double beta_z, size_t row)
{
  const size_t m = cell_index(Z);
  if (m >= ncells)
    return;
  const double I = charge_e * beta_z / Lcell / ELEMENTARY_CURRENT_CELL;
  const Eigen::Index n = Eigen::Index(m), r = Eigen::Index(row);
  I_cell[n] += I;
  It_cell[n] += entry_record(r, 0) * I;
  Ib_cell[n] += entry_record(r, 1) * I;
}

void BeamLoadingSW::relax_cells(double dt)
{
  const double x = omega * dt * 0.5 / Q;
  for (size_t n = 0; n < ncells; ++n) E_cell.elem(n) = (1.0 - x) * E_cell.elem(n) + x * E_unloaded.elem(n);
}

void BeamLoadingSW::update_cells(double dt)
{
  const double x = omega * dt * 0.5 / Q, last = static_cast<double>(n_beta - 1);
  for (size_t n = 0; n < ncells; ++n) {
    const double I = I_cell[Eigen::Index(n)], E0 = E_unloaded.elem(n);
    if (I == 0.0) {
      E_cell.elem(n) = (1.0 - x) * E_cell.elem(n) + x * E0;
      continue;
    }
    // The mean entrance time within one RF period, which the phase axis spans whole (the
    // clamp only takes up rounding at its ends).
    const double phase = std::remainder(It_cell[Eigen::Index(n)] / I, 1.0 / freq);
    const double b = std::clamp(Ib_cell[Eigen::Index(n)] / I * last, 0.0, last);
    const double q = std::clamp(phase_node(phase), 0.0, static_cast<double>(n_phase - 1));
    const double loaded = E0 != 0.0 ? std::max(0.0, 1.0 - E_cell.elem(n) / E0) : 0.0;
    const double l = static_cast<double>(n_load - 1) * std::min(0.8, loaded) / 0.8;
    const double TT = (n == 0 ? TT1 : TT2)(b, q, l);
    E_cell.elem(n) = (1.0 - x) * E_cell.elem(n) - omega * R_over_Q * TT * std::fabs(I) * dt * 0.5 / 1e6 + x * E0;
  }
}

Bunch6dT BeamLoadingSW::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt, const ParticleSelector &selector)
{
  const size_t N = bunch.size();
  F.setZero(Eigen::Index(N), 3);
  if (N <= 1) {
    relax_cells(dt);
    return Bunch6dT(0);
  }
  const Pass pass = begin_pass(N, bunch.t, dt);
  const auto &particles = bunch.get_particles();
  const SelectorCall selected(selector);
  // A particle that is not finite would carry NaN into its cell's current, and so into
  // every later call: it takes no part, and its NaN row loses it.
  parallel_for(HLV::number_of_threads, size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      if (!selected(particles[i]))
        continue;
      if (finite_particle(particles[i]))
        F(Eigen::Index(i), 2) = particle_force(pass, particles[i], bunch.t, i);
      else
        F.row(Eigen::Index(i)).setConstant(NAN_ROW);
    }
  });
  for (size_t i = 0; i < N; ++i)
    if (selected(particles[i]) && finite_particle(particles[i]))
      add_current(particles[i].Z, particles[i].Q * particles[i].N, beta_z_of(particles[i]), i);
  update_cells(dt);
  history = true;
  return Bunch6dT(0);
}

// A train: each bunch stands for one particle, its average particle.
BeamT BeamLoadingSW::compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt,
                                   const ParticleSelector &selector)
{
  const size_t B = beam.size();
  F.resize(B);
  for (auto &f : F) f = MatrixNd();
  if (B == 0) {
    relax_cells(dt);
    return BeamT();
  }
  if (B == 1) {
    compute_force(F[0], beam[0], dt, selector);
    return BeamT();
  }
  const Pass pass = begin_pass(B, beam[0].t, dt);
  const FiniteSelector finite_selected(selector);
  std::vector<ParticleT> average(B);
  std::vector<char> takes_part(B);
  std::vector<double> row(B, 0.0);
  for (size_t b = 0; b < B; ++b) {
    average[b] = beam[b].get_average_particle(finite_selected);
    takes_part[b] = selector(average[b]);
  }
  parallel_for(HLV::number_of_threads, size_t(0), B, [&](size_t, size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b)
      if (takes_part[b] && average[b].Q != 0.0)
        row[b] = particle_force(pass, average[b], beam[b].t, b);
  });
  for (size_t b = 0; b < B; ++b) {
    F[b].setZero(Eigen::Index(beam[b].size()), 3);
    if (!takes_part[b])
      continue;
    const auto &particles = beam[b].get_particles();
    const SelectorCall selected(selector);
    MatrixNd &Fb = F[b];
    parallel_for(HLV::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) {
        if (!selected(particles[i]))
          continue;
        if (finite_particle(particles[i]))
          Fb(Eigen::Index(i), 2) = row[b];
        else
          Fb.row(Eigen::Index(i)).setConstant(NAN_ROW);
      }
    });
    add_current(average[b].Z, beam[b].get_total_charge(finite_selected), beta_z_of(average[b]), b);
  }
  update_cells(dt);
  history = true;
  return BeamT();
}

// Along S the cells have no time to step in: the error line, and no force (zero rows, so
// that a beam line summing its effects adds nothing for this one).
Beam BeamLoadingSW::compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double, double,
                                  const ParticleSelector &)
{
  HLV::error() << "BeamLoadingSW for Beam is not available. \n";
  F.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b) F[b] = MatrixNd::Zero(Eigen::Index(beam[b].size()), 3);
  return Beam();
}

Bunch6d BeamLoadingSW::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double, const ParticleSelector &)
{
  HLV::error() << "BeamLoadingSW for Bunch6d is not available.\n";
  F.setZero(Eigen::Index(bunch.size()), 3);
  return Bunch6d(0);
}
