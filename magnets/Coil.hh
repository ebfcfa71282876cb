#pragma once
// A single circular current loop (a thin coil) at the middle of its element length.  Its
// field is the exact field of the loop, cut to zero F from the loop plane on either side,
// where the axial field has fallen to 1e-4 of its centre value B0; uniform static fields
// may be added everywhere.
#include "core/StaticVector.hh"

// Field [T] of a loop of radius R [mm] with the field B0 [T] at its centre, at (x, y) [mm]
// and at the distance zl [mm] from the loop plane.  Not finite on the loop itself.
StaticVector<3> current_loop_field(double B0, double R, double x, double y, double zl);

// The distance [mm] from the plane of a loop of radius R [mm] at which its axial field
// has fallen to 1e-4 of B0 (about 21.5 R); 0 for R = 0 or when no root is found.
double current_loop_extent(double R);
