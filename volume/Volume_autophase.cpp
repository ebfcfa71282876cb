// Autophase of a volume.  The time-dependent fields placed between the planes whose t0 is
// unset are taken out of the volume and put back one after the other, in placement order;
// each RF element among them is phased as it comes back, by tracking the reference
// particle through what is placed so far.  The elements after it being absent, each is
// phased with the momentum the particle really brings to it.
#include "volume/Volume.hh"

#include "beam/ParticleSelector.hh"
#include "core/Messages.hh"
#include "core/ScopedValue.hh"
#include "core/Settings.hh"
#include "element/Interruption.hh"
#include "rf/CrestSearch.hh"
#include "rf/RF_Field.hh"
#include "volume/VolumeMotion.hh"

#include <cmath>
#include <exception>
#include <iomanip>
#include <limits>
#include <sstream>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A time-dependent field still without its t0 that reaches into the region between the
// planes: its exit beyond s0 and its entrance before s1.
bool waits_for_phase(const Volume::Element_3d &entry, const Frame &s0, const Frame &s1)
{
  const auto *field = dynamic_cast<const TimeDependent_Field *>(entry.element.get());
  if (!field || !field->t0_is_unset())
    return false;
  const StaticVector<3> &o = entry.frame.origin;
  const StaticVector<3> exit = o + entry.R * StaticVector<3>(0.0, 0.0, entry.length);
  return local_z(s0, exit[0], exit[1], exit[2]) > 0.0 && local_z(s1, o[0], o[1], o[2]) < 0.0;
}

// -Pc [MeV/c] of the first particle recorded at s1 by a run of the reference train, NaN
// when none arrives.
double minus_Pc_at_exit(Volume &volume, const BeamT &reference, bool screen_t0_pass)
{
  volume.track_beamt(reference, screen_t0_pass);
  const Beam &at_s1 = volume.get_beam_at_s1();
  return !at_s1.empty() && at_s1.front().size() != 0 ? -at_s1.front().get_particle(0).Pc : NaN;
}

// The element's phase is 0 during its search and exactly as before afterwards; a search
// that does not finish leaves t0 unset, as it was found.
class PhaseSearchScope {
public:
  explicit PhaseSearchScope(RF_Field &field) : field(field), phi(field.get_phi()) { field.set_phi(0.0); }
  ~PhaseSearchScope()
  {
    if (!done)
      field.unset_t0();
    field.set_phi(phi);
  }
  PhaseSearchScope(const PhaseSearchScope &) = delete;
  PhaseSearchScope &operator=(const PhaseSearchScope &) = delete;
  void finish(double t0)
  {
    field.set_t0(t0);
    done = true;
  }

private:
  RF_Field &field;
  const double phi;
  bool done = false;
};

void phase_element(Volume &volume, RF_Field &field, const BeamT &reference)
{
  PhaseSearchScope scope(field);
  // The search skips a trial that fails; an interruption must end it instead: it is kept,
  // the trials after it are not run, and it passes on once the search is back, leaving
  // the element as it was found.
  std::exception_ptr interrupted;
  const CrestSearch crest = search_crest(field.get_period(), [&](double t0) {
    if (interrupted)
      return NaN;
    field.set_t0(t0);
    try {
      return minus_Pc_at_exit(volume, reference, false);
    } catch (const TrackingInterrupted &) {
      interrupted = std::current_exception();
      return NaN;
    }
  });
  if (interrupted)
    std::rethrow_exception(interrupted);
  // No scan point reached s1: the last one stands.  A refinement run that failed only
  // ended the refinement.
  scope.finish(crest.t0);
}

} // namespace

// The mean of the alive and finite particles: one whose state is not finite would make
// the reference, and so the phase or the frame it sets, NaN.
Bunch6dT Volume::make_reference_bunch(const Bunch6dT &bunch)
{
  const FiniteSelector finite;
  ParticleT average = bunch.get_average_particle(finite);
  average.N = average.Q != 0.0 ? bunch.get_total_charge(finite) / average.Q : 0.0;
  Bunch6dT reference;
  reference.append({average});
  reference.t = bunch.t;
  return reference;
}

double Volume::autophase(const Bunch6dT &bunch)
{
  const Hold hold(*this, true);
  if (!hold.granted("Volume::autophase()"))
    return NaN;
  if (bunch.get_ngood() == 0) {
    HLV::warning() << "Volume::autophase(): the bunch holds no alive particle; nothing is phased\n";
    return NaN;
  }
  const ScopedValue<bool> quiet(HLV::quiet, true);
  std::vector<Element_3d> to_phase, others;
  for (const auto &entry : elements)
    (waits_for_phase(entry, s0, s1) ? to_phase : others).push_back(entry);

  const TrackingOptionsScope options(*this);
  const bool progress = verbosity > 0;
  sc_dt_mm = tt_dt_mm = wp_dt_mm = 0.0;
  verbosity = 0;
  const BeamT reference(make_reference_bunch(bunch));

  if (!to_phase.empty()) {
    const ScopedValue<std::vector<Element_3d>> full_list(elements, std::move(others));
    const int n = static_cast<int>(to_phase.size());
    HLV::ProgressBar bar(progress);
    for (int k = 0; k < n; ++k) {
      HLV::check_for_interruption();
      elements.push_back(to_phase[k]);
      auto *field = dynamic_cast<RF_Field *>(to_phase[k].element.get());
      if (field && field->get_frequency() != 0.0)
        phase_element(*this, *field, reference);
      bar.update(k + 1, n);
    }
    bar.finish();
  }
  return -minus_Pc_at_exit(*this, reference, true);
}

double Volume::autophase(const Bunch6d &bunch) { return autophase(Bunch6dT(bunch, s0, false)); }

// The options are exchanged only once the volume is held.
double Volume::autophase(const Bunch6dT &bunch, const TrackingOptions &options)
{
  const Hold hold(*this, true);
  if (!hold.granted("Volume::autophase()"))
    return NaN;
  const TrackingOptionsScope scope(*this, options);
  return autophase(bunch);
}

double Volume::autophase(const Bunch6d &bunch, const TrackingOptions &options)
{
  return autophase(Bunch6dT(bunch, s0, false), options);
}

void Volume::autophase(const Particle &particle)
{
  Bunch6d one;
  one.append({particle});
  autophase(one);
}

void Volume::autophase_if_needed(const Bunch6dT &bunch)
{
  if (!needs_autophase())
    return;
  // Phasing measures the momentum at the exit plane: a run backwards in time never gets
  // there, and would leave every element at the last point of its scan.
  if (dt_mm < 0.0) {
    HLV::error() << "autophase's backtracking not yet implemented in Volume\n";
    return;
  }
  if (verbosity > 0)
    HLV::info() << "autophase() in progress...\n";
  const double P = autophase(bunch);
  if (verbosity > 0) {
    std::ostringstream text;
    text << std::setprecision(3) << P;
    HLV::info() << "autophase() returned a final momentum = " << text.str() << " MeV/c\n";
  }
}
