// Static field maps: 3-D electric and magnetic maps from potentials or from field
// components (Static_Electric_FieldMap, Static_Magnetic_FieldMap), the axisymmetric
// magnetic maps on the axis (Static_Magnetic_FieldMap_1d, _1d_CINT) and on an r-z mesh
// (Static_Magnetic_FieldMap_2d, _2d_CINT).  Lengths in m; fields in V/m and T; magnetic
// potentials in T um.  Component meshes of different shapes raise ValueError.
%{
#include "fieldmaps/Static_Electric_FieldMap.hh"
#include "fieldmaps/Static_Magnetic_FieldMap.hh"
#include "fieldmaps/Static_Magnetic_FieldMap_1d.hh"
#include "fieldmaps/Static_Magnetic_FieldMap_2d.hh"
%}

%exception HLV_GUARDED(, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)

%import "fieldmaps/StaticMapSupport.hh"

// The uniform parts and the evaluated nodes are the maps' own business.
%ignore Static_Electric_FieldMap::get_E0;
%ignore Static_Magnetic_FieldMap::get_B0;
%ignore Static_Magnetic_FieldMap_1d::get_Bz;

HLV_ELEMENT_CLASS(Static_Electric_FieldMap)
%include "fieldmaps/Static_Electric_FieldMap.hh"
HLV_ELEMENT_CLASS(Static_Magnetic_FieldMap)
%include "fieldmaps/Static_Magnetic_FieldMap.hh"

%include "fieldmaps/Static_Magnetic_FieldMap_1d.hh"
HLV_ELEMENT_CLASS(Static_Magnetic_FieldMap_1d< Mesh1d_LINT >)
%template(Static_Magnetic_FieldMap_1d) Static_Magnetic_FieldMap_1d< Mesh1d_LINT >;
HLV_ELEMENT_CLASS(Static_Magnetic_FieldMap_1d< Mesh1d_CINT >)
%template(Static_Magnetic_FieldMap_1d_CINT) Static_Magnetic_FieldMap_1d< Mesh1d_CINT >;

%include "fieldmaps/Static_Magnetic_FieldMap_2d.hh"
HLV_ELEMENT_CLASS(Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >)
%template(Static_Magnetic_FieldMap_2d) Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >;
HLV_ELEMENT_CLASS(Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >)
%template(Static_Magnetic_FieldMap_2d_CINT) Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >;

%exception HLV_GUARDED(,)
