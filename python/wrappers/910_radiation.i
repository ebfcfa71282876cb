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
