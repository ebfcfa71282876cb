// Magnets of straight beam lines: Quadrupole, Sextupole, Multipole and Corrector.
// Strengths are read and set in every form a user gives them (integrated, gradient,
// normalised with a momentum per charge P/Q in MeV/c per e); the class headers give the
// units and the sign conventions.
%{
#include "magnets/Corrector.hh"
#include "magnets/Multipole.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/Sextupole.hh"
%}
// The static-field accessors that several magnet and device classes declare.
%include "magnets/StaticFields.hh"

HLV_ELEMENT_CLASS(Quadrupole)
%include "magnets/Quadrupole.hh"

HLV_ELEMENT_CLASS(Sextupole)
%include "magnets/Sextupole.hh"

// Coefficient vectors: an array of 1 or 2 dimensions (row order) or a number; read back
// as complex (n, 1) columns.
HLV_ELEMENT_CLASS(Multipole)
%include "magnets/Multipole.hh"

// (horizontal, vertical) pairs come back as float64 arrays of shape (2,).
%typemap(out, noblock=1) std::array< double, 2 > {
  $result = flat_to_pyarray($1.data(), 2);
  if (!$result) SWIG_fail;
}
HLV_ELEMENT_CLASS(Corrector)
%include "magnets/Corrector.hh"
