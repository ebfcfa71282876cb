// Matter: the effects of a medium (MultipleCoulombScattering, EnergyStraggling,
// StoppingPower) and the Absorber element that carries all three.  A medium is given as
// five numbers (X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]; missing trailing numbers
// 0, 0, 0, 0, -1) or as the name of a built-in medium in any case.  Material has no Python
// class: its overloads take a medium made by the library.
//
// The scattering and straggling effects' compute_force(F, bunch, ...) fill a MatrixNd that
// only the library makes; CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm)
// returns [forces, bunch] for these as for every effect.
%{
#include "matter/Absorber.hh"
%}

class Material;

// A medium's name: a str; None is the null reference.  Whatever no other overload takes
// reaches the name and is refused there with its argument TypeError.
%typemap(in, noblock=1) const std::string &name (std::string temp, int res = 0) {
  if ($input == Py_None) { %argument_nullref("$type", $symname, $argnum); }
  res = hlv_text_argument($input, temp);
  if (res < 0) SWIG_fail;
  if (res == 0) { %argument_fail(SWIG_TypeError, "$type", $symname, $argnum); }
  $1 = &temp;
}
%typemap(freearg) const std::string &name ""
%typemap(typecheck, precedence=SWIG_TYPECHECK_STRING, noblock=1) const std::string &name {
  $1 = 1;
}

// StoppingPower(other) copies; None reaches the copy and is its null reference.
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER, noblock=1) const StoppingPower &source {
  {
    void *vptr = 0;
    $1 = $input == Py_None || SWIG_IsOK(SWIG_ConvertPtr($input, &vptr, $descriptor(std::shared_ptr< StoppingPower > *), 0));
  }
}

%ignore MultipleCoulombScattering::clone;
%ignore MultipleCoulombScattering::compute_force(MatrixNd &, const Bunch6dT &, double, const ParticleSelector &);
HLV_EFFECT_CLASS(MultipleCoulombScattering)
%include "matter/MultipleCoulombScattering.hh"

%ignore EnergyStraggling::clone;
%ignore EnergyStraggling::compute_force(MatrixNd &, const Bunch6dT &, double, const ParticleSelector &);
HLV_EFFECT_CLASS(EnergyStraggling)
%include "matter/EnergyStraggling.hh"

%ignore StoppingPower::clone;
%ignore StoppingPower::compute_force;
%ignore StoppingPower::operator=;
HLV_EFFECT_CLASS(StoppingPower)
// sp.__assign__(other): sp takes other's medium and owning element; returns sp itself.
%typemap(out, noblock=1) StoppingPower &__assign__ {
  $result = swig_obj[0];
  Py_INCREF($result);
}
%extend StoppingPower {
  StoppingPower &__assign__(const StoppingPower &source)
  {
    *$self = source;
    return *$self;
  }
}
%include "matter/StoppingPower.hh"

%ignore Absorber::ParticleSelector_shape;
%ignore Absorber::Absorber(const Absorber &);
%ignore Absorber::operator=;
%ignore Absorber::init_effects;
HLV_ELEMENT_CLASS(Absorber)
%include "matter/Absorber.hh"

%clear const std::string &name;
%clear const StoppingPower &source;
