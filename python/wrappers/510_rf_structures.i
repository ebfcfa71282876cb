// RF structures: the pillbox cavity (a matrix of TM-mode coefficients), the standing- and
// travelling-wave structures (vectors of harmonic coefficients), the travelling-wave field
// from structure profiles (TW_Field) and the broadband dielectric structure given by time
// snapshots.  Equal structures share their tabulated field.  Lengths in m, frequencies in
// Hz, times in mm/c.  Inputs the structures cannot use raise ValueError.
%{
#include "rf/BroadbandDielectricStructure.hh"
#include "rf/Pillbox_Cavity.hh"
#include "rf/SW_Structure.hh"
#include "rf/TW_Field.hh"
#include "rf/TW_Structure.hh"
%}

%exception HLV_GUARDED(, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)

%import "rf/RF_Structure.hh"

%ignore Pillbox_Cavity::get_field;
HLV_ELEMENT_CLASS(Pillbox_Cavity)
%include "rf/Pillbox_Cavity.hh"

%ignore SW_Structure::get_field;
HLV_ELEMENT_CLASS(SW_Structure)
%include "rf/SW_Structure.hh"

%ignore TW_Structure::get_field;
HLV_ELEMENT_CLASS(TW_Structure)
%include "rf/TW_Structure.hh"

%ignore TW_Field::get_field;
HLV_ELEMENT_CLASS(TW_Field)
%include "rf/TW_Field.hh"

%ignore BroadbandDielectricStructure::get_field;
HLV_ELEMENT_CLASS(BroadbandDielectricStructure)
%include "rf/BroadbandDielectricStructure.hh"

%exception HLV_GUARDED(,)
