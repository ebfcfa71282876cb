// Macro-particles: Particle (one particle of a bunch at a common S) and ParticleT (one
// particle of a bunch at a common time).  Both are values owned by their proxies, or
// views into a bunch's storage.
%{
#include "beam/Particle.hh"
#include "beam/ParticleT.hh"
%}

// The per-step motion is the tracking code's business, not a script's.
%ignore Particle::drift;
%ignore Particle::apply_force;
%ignore Particle::kick;
%ignore ParticleT::drift;
%ignore ParticleT::apply_force;

// Python reads the identifiers through non-const methods (argument 1 of type 'Particle *').
%ignore Particle::get_id() const;
%ignore Particle::get_pdg_id() const;
%ignore ParticleT::get_id() const;
%ignore ParticleT::get_pdg_id() const;
%define PARTICLE_ID_GETTERS(CLASS)
%extend CLASS {
  int get_id() { return $self->get_id(); }
  int get_pdg_id() { return $self->get_pdg_id(); }
}
%enddef
PARTICLE_ID_GETTERS(Particle)
PARTICLE_ID_GETTERS(ParticleT)

// Four-vectors of a particle come back as (4, 1) arrays, time component first.  Named by
// method, so that other FourVector results keep their own conversion.
%typemap(out, noblock=1) FourVector get_four_momentum, FourVector get_four_velocity {
  $result = static_vector_to_pyarray($1);
  if (!$result) SWIG_fail;
}

%include "beam/Particle.hh"
%include "beam/ParticleT.hh"
