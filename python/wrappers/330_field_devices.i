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
