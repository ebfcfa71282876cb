#pragma once
// The classes of element/ElementKinds.hh complete, for the code that expands the list
// (the lattice's and the volume's queries and misalignment tables, the Python binding):
// a new kind's header joins here, beside its line in the list.
#include "element/ElementKinds.hh"
#include "lattice/Lattice.hh"
#include "magnets/Bpm.hh"
#include "magnets/Coil.hh"
#include "magnets/Corrector.hh"
#include "magnets/Drift.hh"
#include "magnets/Multipole.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "magnets/Screen.hh"
#include "magnets/Sextupole.hh"
#include "magnets/Solenoid.hh"
#include "matter/Absorber.hh"
#include "rf/RF_Field.hh"
#include "volume/Volume.hh"
