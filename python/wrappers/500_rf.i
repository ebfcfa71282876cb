// RF fields: the base RF_Field (phase, frequency, complex field; no constructor of its
// own) and the RF field maps on meshes: 3-D (RF_FieldMap, RF_FieldMap_CINT), r-z
// (RF_FieldMap_2d, RF_FieldMap_2d_CINT) and on the axis (RF_FieldMap_1d,
// RF_FieldMap_1d_CINT).  Lengths in m, frequencies in Hz, phases in rad or degrees (the
// names ending in d), times in mm/c.  Meshes of different shapes, or too short for the
// cubic interpolation, raise ValueError.
%{
#include "rf/RF_Field.hh"
#include "rf/RF_FieldMap.hh"
#include "rf/RF_FieldMap_1d.hh"
#include "rf/RF_FieldMap_2d.hh"
%}

%exception HLV_GUARDED(, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)

// The complex field at a point: [E, B] as two complex128 arrays of shape (3,).
%typemap(out, noblock=1) std::pair< StaticVector< 3,std::complex< double > >, StaticVector< 3,std::complex< double > > > {
  $result = Py_BuildValue("[NN]", flat_to_pyarray($1.first.data, 3), flat_to_pyarray($1.second.data, 3));
  if (!$result) SWIG_fail;
}

// Element.get_field dispatches to each class's own field.
%ignore RF_Field::get_field;
%nodefaultctor RF_Field;
%ignore RF_Field::RF_Field;
%ignore RF_Field::operator=;
%ignore RF_Field::track0_initialize;
HLV_ELEMENT_CLASS(RF_Field)
%include "rf/RF_Field.hh"

%import "rf/RF_MapSettings.hh"

%ignore RF_FieldMap::get_field;
%ignore RF_FieldMap::init_bounding_box;
%ignore RF_FieldMap::Node;
%ignore RF_FieldMap::Mesh;
%include "rf/RF_FieldMap.hh"
HLV_ELEMENT_CLASS(RF_FieldMap< TMesh3d_LINT< StaticVector< 3,std::complex< double > > > >)
%template(RF_FieldMap) RF_FieldMap< TMesh3d_LINT< StaticVector< 3,std::complex< double > > > >;
HLV_ELEMENT_CLASS(RF_FieldMap< TMesh3d_CINT< StaticVector< 3,std::complex< double > > > >)
%template(RF_FieldMap_CINT) RF_FieldMap< TMesh3d_CINT< StaticVector< 3,std::complex< double > > > >;

%ignore RF_FieldMap_2d::get_field;
%ignore RF_FieldMap_2d::Node;
%include "rf/RF_FieldMap_2d.hh"
HLV_ELEMENT_CLASS(RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,std::complex< double > > > >)
%template(RF_FieldMap_2d) RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,std::complex< double > > > >;
HLV_ELEMENT_CLASS(RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,std::complex< double > > > >)
%template(RF_FieldMap_2d_CINT) RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,std::complex< double > > > >;

%ignore RF_FieldMap_1d::get_field;
%include "rf/RF_FieldMap_1d.hh"
HLV_ELEMENT_CLASS(RF_FieldMap_1d< ComplexMesh1d_LINT >)
%template(RF_FieldMap_1d) RF_FieldMap_1d< ComplexMesh1d_LINT >;
HLV_ELEMENT_CLASS(RF_FieldMap_1d< ComplexMesh1d_CINT >)
%template(RF_FieldMap_1d_CINT) RF_FieldMap_1d< ComplexMesh1d_CINT >;

%exception HLV_GUARDED(,)
