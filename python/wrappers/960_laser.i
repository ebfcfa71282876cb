// The laser element LaserBeam: a train of laser pulses crossing the beam, in which the
// particles scatter laser photons (Thomson and Compton scattering) and the scattered
// photons join their bunches.  LaserBeam(L) with L [m] (0 without argument); every other
// setting is an attribute of the same name, changed after construction.
//
// Vector attributes: `position` [m] and `direction` read as (3, 1) arrays (copies) and
// take an array of 3 values (a list is refused with TypeError, a number fills all three);
// set_position(z) puts the laser point on the axis at z, set_direction(x, y, z) stores
// the three values as given.  `length` [m] is the element's length (a length that is not
// finite is refused with an error line, as set_length does).  The counts number_of_pulses
// and min_number_of_gammas_per_slice take non-negative ints (OverflowError for a
// negative one, TypeError for a float).
%{
#include "laser/LaserBeam.hh"
%}

// The element's vectors cross as arrays, through the library's conversions.
%naturalvar LaserBeam;
%ignore LaserBeam::LaserBeam(const LaserBeam &);
%ignore LaserBeam::operator=;

HLV_ELEMENT_CLASS(LaserBeam)
%include "laser/LaserBeam.hh"

%extend LaserBeam {
  double length;
}
%{
static double LaserBeam_length_get(LaserBeam *laser) { return laser->get_length(); }
static void LaserBeam_length_set(LaserBeam *laser, double L) { laser->set_length(L); }
%}
