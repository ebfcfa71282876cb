// Trains of bunches: Beam (of Bunch6d) and BeamT (of Bunch6dT), values owned by their
// proxies.  As Python sequences they hand out their bunches as views that keep the train
// alive, so that a method called on beam[i] changes the bunch inside the train.
%{
#include "beam/Beam.hh"
#include "beam/BeamT.hh"

static Bunch6d &hlv_element_at(Beam &b, size_t k) { return b[k]; }
static Bunch6dT &hlv_element_at(BeamT &b, size_t k) { return b[k]; }
%}

%define HLV_TRAIN(CLASS, BUNCH)
HLV_SEQUENCE(CLASS, BUNCH, "index out of range")
HLV_MOVES_ELEMENTS(CLASS::append)
HLV_MOVES_ELEMENTS(CLASS::load)
%enddef
HLV_TRAIN(Beam, Bunch6d)
HLV_TRAIN(BeamT, Bunch6dT)
HLV_MOVES_ELEMENTS(Beam::__assign__)

%extend Beam {
  size_t size() const { return $self->size(); }
}
%extend BeamT {
  size_t size() const { return $self->size(); }
}

// beam.__assign__(bunch): the beam becomes a one-bunch beam holding a copy of the bunch
// (which may be one of its own); the result is a view of the same beam.
HLV_VIEW_INTO_SELF(Beam, __assign__)
%extend Beam {
  Beam &__assign__(const Bunch6d &bunch)
  {
    Bunch6d copy(bunch);
    $self->clear();
    $self->push_back(std::move(copy));
    return *$self;
  }
}

// A one-argument BeamT is tried as made from a Bunch6dT first, and from a Beam last, so
// that a wrong argument is reported against the Beam form with the overload message.
%typemap(typecheck, precedence=1, noblock=1) const Beam &beam {
  $1 = SWIG_CheckState(SWIG_ConvertPtr($input, 0, $descriptor, SWIG_POINTER_NO_NULL));
}

// Beam and BeamT are std::vector subclasses; Python sees only what is wrapped here.
%warnfilter(401) Beam;
%warnfilter(401) BeamT;
%include "beam/Beam.hh"
%include "beam/BeamT.hh"
// Later functions taking a Beam keep the ordinary trial order.
%typemap(typecheck) const Beam &beam;
