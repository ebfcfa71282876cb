// Magnets of straight beam lines: Quadrupole.  Strengths are read and set in every form
// a user gives them (integrated, gradient, normalised with a momentum per charge P/Q in
// MeV/c per e); see the class headers for units.
%{
#include "magnets/Quadrupole.hh"
%}

HLV_ELEMENT_CLASS(Quadrupole)
%include "magnets/Quadrupole.hh"
