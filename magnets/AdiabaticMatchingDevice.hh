#pragma once
// The adiabatic matching device of positron sources: a tapered solenoid whose axial field
// falls as B0 / (1 + mu z), with the off-axis field of its power series to sixth order in
// r, and an optional conical aperture from the entrance radius to the exit radius.
#include "core/StaticVector.hh"

// Field [T] of the taper at (x, y, z) [mm] from the entrance; B0 [T], mu [1/m].
StaticVector<3> tapered_solenoid_field(double B0, double mu, double x, double y, double z);
