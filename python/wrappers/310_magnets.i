// Magnets of straight beam lines: Quadrupole, Sextupole, Multipole and Corrector.
// Strengths are read and set in every form a user gives them (integrated, gradient,
// normalised with a momentum per charge P/Q in MeV/c per e); the class headers give the
// units and the sign conventions.
%{
#include "magnets/Quadrupole.hh"
%}

HLV_ELEMENT_CLASS(Quadrupole)
%include "magnets/Quadrupole.hh"

