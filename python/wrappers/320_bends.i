// Bends: the sector bend SBend, and RBend, a module function that returns the SBend
// equivalent to a rectangular bend.
%{
#include "magnets/SBend.hh"
%}

HLV_ELEMENT_CLASS(SBend)
// The marker base of elements whose field reaches beyond their length has no Python class.
%ignore Boundless;
class Boundless {};
%include "magnets/SBend.hh"
