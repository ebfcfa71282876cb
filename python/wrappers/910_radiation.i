// Synchrotron radiation, the multipole field acting as an effect and intra-beam
// scattering: collective effects attached to elements with add_collective_effect.
//
// IncoherentSynchrotronRadiation(stochastic=False, emit_photons=False): each argument
// exactly a bool.  MultipoleKick(Bn): Bn a numpy array (1 or 2 dimensions, read in row
// order) or a number, coefficient n in T/m^n; set_Bn takes the same, get_Bn returns an
// (n, 1) complex array.  IntraBeamScattering(Nx=16, Ny=16, Nz=16, collisions_per_step=-1).
//
// The forces on a bunch, from a script: CollectiveEffect.compute_force(effect, bunch,
// S_mm, dS_mm) (or (effect, bunchT, dt_mm)) returns [forces, bunch], the bunch holding the
// photons of the radiation when it emits them.  The own compute_force of the radiation and
// of the multipole kick fills a force matrix handed to it, which only the library makes.
%{
#include "matter/IncoherentSynchrotronRadiation.hh"
#include "matter/IntraBeamScattering.hh"
#include "matter/MultipoleKick.hh"

#include <algorithm>
#include <chrono>
%}

// The forms that fill a force matrix: (F, bunch, S_mm, dS_mm[, selector]) and (F, bunchT,
// dt_mm).
%define HLV_FORCE_INTO_MATRIX(CLASS)
%ignore CLASS::compute_force(MatrixNd &, const Bunch6dT &, double, const ParticleSelector &);
%extend CLASS {
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm)
  {
    return $self->compute_force(F, bunch, dt_mm, ParticleSelector());
  }
}
%enddef

%ignore sokolov_ternov_step;
HLV_EFFECT_CLASS(IncoherentSynchrotronRadiation)
HLV_FORCE_INTO_MATRIX(IncoherentSynchrotronRadiation)
%include "matter/IncoherentSynchrotronRadiation.hh"

HLV_EFFECT_CLASS(MultipoleKick)
HLV_FORCE_INTO_MATRIX(MultipoleKick)
%include "matter/MultipoleKick.hh"

HLV_EFFECT_CLASS(IntraBeamScattering)
%ignore IntraBeamScattering::compute_force;
%ignore IntraBeamScattering::collision;
%include "matter/IntraBeamScattering.hh"

// For the benchmarks: the median seconds of `repeats` calls of an effect's compute_force on
// a bunch into one force matrix kept from call to call (as tracking keeps it), without the
// conversion of the forces to numpy.
%inline %{
double _testing_effect_seconds(const std::shared_ptr<CollectiveEffect> &effect, const Bunch6d &bunch, double S_mm,
                               double dS_mm, int repeats)
{
  if (!effect || repeats < 1)
    return 0.0;
  MatrixNd F;
  std::vector<double> seconds;
  for (int k = 0; k <= repeats; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    effect->compute_force(F, bunch, S_mm, dS_mm, ParticleSelector());
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(seconds.begin() + 1, seconds.begin() + 1 + repeats / 2, seconds.end());   // the first warms up
  return seconds[1 + repeats / 2];
}
%}

// For the benchmarks: [binning, collisions] seconds of an intra-beam-scattering effect's
// last kick (binning serial, collisions on the thread pool).
%inline %{
std::vector<double> _testing_ibs_timings(const std::shared_ptr<IntraBeamScattering> &effect)
{
  if (!effect)
    return {};
  const IntraBeamScattering::Timings &t = effect->get_timings();
  return {t.binning, t.collisions};
}
%}
