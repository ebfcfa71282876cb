#pragma once
// The uniform electric [V/m] and magnetic [T] fields that several field devices add to
// their own: the accessors, written once, for a class holding the members static_Efield
// and static_Bfield.
#include "core/StaticVector.hh"

#define HLV_STATIC_FIELD_ACCESSORS                                                            \
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); } \
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); } \
  const StaticVector<3> &get_static_Efield() const { return static_Efield; }                 \
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }
