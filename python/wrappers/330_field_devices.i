// Field devices: elements defined by their magnetic field (the current-sheet solenoid, the
// current loop, the undulator, the toroidal-harmonics field, the adiabatic matching device)
// and the aperture that varies along z.  Lengths and radii are given and read in m.
%{
#include "magnets/Solenoid.hh"
%}

// The exact field, the table's size and the fringe extent are the class's own business.
%ignore Solenoid::get_field_exact;
%ignore Solenoid::init;
%ignore Solenoid::set_F;
%ignore Solenoid::get_F;
%ignore Solenoid::Nr;
%ignore Solenoid::Nz;
HLV_ELEMENT_CLASS(Solenoid)
%include "magnets/Solenoid.hh"

%{
#include "magnets/AdiabaticMatchingDevice.hh"
#include "magnets/Aperture_1d.hh"
#include "magnets/Coil.hh"
#include "magnets/ToroidalHarmonics.hh"
#include "magnets/Undulator.hh"
%}

%ignore current_loop_field;
%ignore current_loop_extent;
%ignore Coil::set_F;
%ignore Coil::get_F;
HLV_ELEMENT_CLASS(Coil)
%include "magnets/Coil.hh"

%ignore UndulatorShape;
%ignore Undulator::get_shape;
HLV_ELEMENT_CLASS(Undulator)
%include "magnets/Undulator.hh"

%ignore tapered_solenoid_field;
HLV_ELEMENT_CLASS(AdiabaticMatchingDevice)
%include "magnets/AdiabaticMatchingDevice.hh"

HLV_ELEMENT_CLASS(Aperture_1d)
%include "magnets/Aperture_1d.hh"

// The series is the element's own base, not a class of the module: its coefficients are
// reached through the element.  Assigning an array or a number to one of the matrix
// attributes works as its set_ method does.
%ignore ToroidalSeries;
HLV_ELEMENT_CLASS(ToroidalHarmonics)
%include "magnets/ToroidalHarmonics.hh"
%define HLV_TOROIDAL_MATRIX(NAME)
%extend ToroidalHarmonics {
  void set_##NAME(const MatrixNd &M) { $self->set_##NAME(M); }
  MatrixNd NAME;
}
%{
static MatrixNd ToroidalHarmonics_##NAME##_get(ToroidalHarmonics *t) { return t->get_##NAME(); }
static void ToroidalHarmonics_##NAME##_set(ToroidalHarmonics *t, const MatrixNd &M) { t->set_##NAME(M); }
%}
%enddef
HLV_TOROIDAL_MATRIX(Mcc)
HLV_TOROIDAL_MATRIX(Mcs)
HLV_TOROIDAL_MATRIX(Msc)
HLV_TOROIDAL_MATRIX(Mss)
%extend ToroidalHarmonics {
  double M00;
}
%{
static double ToroidalHarmonics_M00_get(ToroidalHarmonics *t) { return t->M00; }
static void ToroidalHarmonics_M00_set(ToroidalHarmonics *t, double v) { t->M00 = v; }
%}
