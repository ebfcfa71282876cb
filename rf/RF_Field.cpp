/*
 * Gives oscillating-field elements their time factor, the real, absolute and complex views of one
 * field evaluation, and their reference time t0. While t0 is unset, autophase finds it by tracking
 * a lone reference particle through this same element at trial times; failing that,
 * track0_initialize takes it from the beam at the start of tracking. The trials change the
 * element's own t0 and phase, so nothing else may use the element while the search runs.
 */
#include "rf/RF_Field.hh"

#include "beam/ParticleSelector.hh"
#include "core/Messages.hh"
#include "element/TransportTable.hh"
#include "rf/CrestSearch.hh"

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
} // namespace

RF_Field::RF_Field(double frequency, double length) : TimeDependent_Field(length)
{
  set_frequency(frequency);
}

RF_Field::RF_Field(const RF_Field &other) = default;
RF_Field &RF_Field::operator=(const RF_Field &other) = default;
RF_Field::~RF_Field() = default;

void RF_Field::refuse_power(const char *setter, const char *why)
{
  HLV::error() << setter << "(): " << why << "; nothing is changed\n";
}

void RF_Field::set_P_map(double)
{
  refuse_power("set_P_map", "this structure's field is scaled by its coefficients, not by a power");
}

void RF_Field::set_P_actual(double)
{
  refuse_power("set_P_actual", "this structure's field is scaled by its coefficients, not by a power");
}

Element::Field RF_Field::get_field_abs(double x, double y, double z, double t) const
{
  auto [E, B] = get_field(x, y, z, t);
  for (auto *v : {&E, &B})
    for (double &c : *v) c = std::fabs(c);
  return {E, B};
}

RF_Field::ComplexField RF_Field::get_field_complex(double x, double y, double z, double t) const
{
  const auto [E, B] = get_field(x, y, z, t);
  return {ComplexVector(E[0], E[1], E[2]), ComplexVector(B[0], B[1], B[2])};
}

std::complex<double> RF_Field::structure_phase_factor(double t) const
{
  const double psi = (t - effective_t0()) * omega + phi;
  return {std::cos(psi), std::sin(psi)};
}

void RF_Field::init_structure(double Ncells, double radius)
{
  // The sign of Ncells does not matter here: -2.5 cells give 25 steps. Zero, NaN and counts too
  // large for the int cast fall back to a single step.
  const double steps = std::ceil(10.0 * std::fabs(Ncells));
  nsteps = steps >= 1.0 && steps < 1e9 ? static_cast<int>(steps) : 1;
  end_fields = true;
  aperture.set_aperture(radius / 1000.0, -1.0, "circular");
}

bool RF_Field::needs_autophase() const
{
  return t0_is_unset() && get_frequency() != 0.0;
}

void RF_Field::unset_t0()
{
  TimeDependent_Field::unset_t0();
  t0_warning.written = false;
}

void RF_Field::warn_t0_unset(const char *class_name) const
{
  // The exchange hands the old value to exactly one of several racing threads, which then writes
  // the warning. Relaxed order is enough because the flag guards no other data.
  if (t0_warning.written.exchange(true, std::memory_order_relaxed))
    return;
  HLV::warning() << "the reference time 't0' is not set in " << class_name
                 << "(). Set it or use autophase() to have Halvetra set it for you.\n";
}

void RF_Field::track0_initialize(Beam &beam, bool backward)
{
  if (t0_is_unset() && !beam.empty()) {
    // A particle whose state is not finite is lost alone and sets no reference time.
    const double t = beam.front().get_t_min(FiniteSelector());
    if (std::isfinite(t))
      set_t0(t);
  }
  TimeDependent_Field::track0_initialize(beam, backward);
}

double RF_Field::autophase_trial(const Beam &reference, double trial_t0)
{
  Beam beam = reference;
  set_t0(trial_t0);
  track_beam(beam, false);
  const Bunch6d &bunch = beam.front();
  // The sign turns the largest momentum into the smallest value.
  return bunch.get_ngood() > 0 ? -bunch.get_particle(0).Pc : NaN;
}

// The phase is 0 during the search and restored on every exit; a search that fails by an
// exception leaves t0 unset, as it found it.
void RF_Field::autophase(const Particle &p)
{
  if (!t0_is_unset())
    return;
  // At zero frequency the period is infinite, so there is nothing to scan.
  if (get_frequency() == 0.0) {
    set_t0(p.t);
    return;
  }
  const double T = get_period();
  struct Restore {
    RF_Field &field;
    double phi;
    bool done = false;
    ~Restore()
    {
      if (!done)
        field.unset_t0();
      // The virtual setter lets a subclass rebuild the amplitude it derives from the phase.
      field.set_phi(phi);
    }
  } restore{*this, phi};
  // This must follow the construction of restore, which has saved the old phase.
  set_phid(0.0);

  Bunch6d one;
  one.append({p});
  const Beam reference(std::move(one));

  const CrestSearch crest = search_crest(T, [&](double t0) { return autophase_trial(reference, t0); });
  if (!crest.found) {
    HLV::warning() << "autophase(): the reference particle crossed the element at no phase of the scan\n";
    set_t0(crest.t0);
    restore.done = true;
    return;
  }
  // Thrown before done is set, so that restore unsets t0 again.
  if (crest.failure)
    std::rethrow_exception(crest.failure);
  set_t0(crest.t0);
  restore.done = true;
}
