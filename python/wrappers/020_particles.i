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

// A missing particle (None as self) is refused like a wrong type, never dereferenced.
%define PARTICLE_SELF(CLASS)
%typemap(in, noblock=1) CLASS *self (void *argp = 0, int res = 0),
                        CLASS const *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, 0);
  if (!SWIG_IsOK(res) || !argp) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%enddef
PARTICLE_SELF(Particle)
PARTICLE_SELF(ParticleT)

%include "beam/Particle.hh"
%include "beam/ParticleT.hh"
