// Space-charge engines: the interface SpaceCharge (what cvar.SC_engine and an element's
// set_sc_engine hold), the particle-in-cell engines in free space, in a round pipe and
// between horizontal plates (the class templates SpaceCharge_PIC_FreeSpace,
// SpaceCharge_PIC_LongCylinder_T and SpaceCharge_PIC_HorizontalPlates_T, and the two
// subclasses that set the boundary in m), and the particle-to-particle engine.
//
// engine.compute_force(bunch) returns the (N, 3) forces [MeV/m] on the alive particles
// of a Bunch6d or a Bunch6dT.  An engine serves one computation at a time: a call on an
// engine that a tracking run (which gives the interpreter lock up) is using waits for
// the run's kick to end.
%{
#include "spacecharge/SpaceCharge_P2P.hh"
#include "spacecharge/SpaceCharge_PIC.hh"
%}

// SpaceCharge's holder is declared with the module variables (010_runtime.i).  Engines
// the library hands out (cvar.SC_engine, get_sc_engine) come back as their own class
// (HLV_ENGINE_CLASS); SpaceCharge itself stands for an engine of a class not wrapped.
HLV_SHARED_SELF(, SpaceCharge)
HLV_SHARED_SELF(const, SpaceCharge)
HLV_SHARED_REFERENCE(, SpaceCharge)
HLV_SHARED_REFERENCE(const, SpaceCharge)
HLV_RESULT_CLASS(SpaceCharge, SpaceCharge)

%nodefaultctor SpaceCharge;
class SpaceCharge {
public:
  virtual ~SpaceCharge();
  MatrixNd compute_force(const Bunch6d &bunch);
  MatrixNd compute_force(const Bunch6dT &bunch);
};

HLV_ENGINE_CLASS(SpaceCharge_P2P)
class SpaceCharge_P2P : public SpaceCharge {
public:
  SpaceCharge_P2P();
  // Minimum pair distance [mm]; a value that is not positive and finite is refused with
  // an error line and the old one kept.
  void set_Dmin(double d);
  double get_Dmin();
};

namespace GreensFunction {
struct IntegratedCoulomb;
struct IntegratedCoulomb_LongCylinder;
struct IntegratedCoulomb_HorizontalPlates;
}

// The particle-in-cell engine of each kernel.  Sizes: nodes per axis, 0 for 16, at least
// 4.  The mirror (cathode) acts on Bunch6dT forces only; set_mirror takes m, get_mirror
// returns [[x, y, z (mm), w, qx, qy, qz]], which set_mirror takes back; set_mirror(nan, 0,
// 0) switches it off.
template <typename G>
class SpaceCharge_PIC : public SpaceCharge {
public:
  SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
  SpaceCharge_PIC(const SpaceCharge_PIC< G > &src);
  void set_smooth(double s);
  double get_smooth() const;
  void set_velocity_slices(size_t n);
  size_t get_velocity_slices();
  void set_mirror_charge_tolerance(double t);
  double get_mirror_charge_tolerance() const;
  void set_mirror(const MatrixNd &M);
  void set_mirror(double z);
  void set_mirror(double x, double y, double z, double angle1, double angle2, double angle3);
  void set_mirror(double x, double y, double z);
  MatrixNd get_mirror() const;
};

// e.__assign__(source): e becomes a copy of source (its mesh sizes, re-planned, and all its
// settings); returns e itself.
%define HLV_PIC_ENGINE(PYNAME, KIND)
HLV_ENGINE_CLASS(SpaceCharge_PIC< KIND >)
%typemap(out, noblock=1) SpaceCharge_PIC< KIND > &__assign__ {
  $result = swig_obj[0];
  Py_INCREF($result);
}
%extend SpaceCharge_PIC< KIND > {
  SpaceCharge_PIC< KIND > &__assign__(const SpaceCharge_PIC< KIND > &source)
  {
    *$self = source;
    return *$self;
  }
}
%template(PYNAME) SpaceCharge_PIC< KIND >;
%enddef
HLV_PIC_ENGINE(SpaceCharge_PIC_FreeSpace, GreensFunction::IntegratedCoulomb)
HLV_PIC_ENGINE(SpaceCharge_PIC_LongCylinder_T, GreensFunction::IntegratedCoulomb_LongCylinder)
HLV_PIC_ENGINE(SpaceCharge_PIC_HorizontalPlates_T, GreensFunction::IntegratedCoulomb_HorizontalPlates)

// The bounded engines with their boundary in m (default 1 m); a size that is not positive
// and finite is refused with an error line.
HLV_ENGINE_CLASS(SpaceCharge_PIC_LongCylinder)
class SpaceCharge_PIC_LongCylinder : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder > {
public:
  SpaceCharge_PIC_LongCylinder(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, double aperture = 1.0);
  void set_aperture(double radius);
  double get_aperture() const;
};

HLV_ENGINE_CLASS(SpaceCharge_PIC_HorizontalPlates)
class SpaceCharge_PIC_HorizontalPlates : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates > {
public:
  SpaceCharge_PIC_HorizontalPlates(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, double half_gap = 1.0);
  void set_half_gap(double half_gap);
  double get_half_gap() const;
};

// Frozen space-charge fields: elements whose field is the space-charge field of one
// Bunch6dT, computed at construction (free space, round pipe, horizontal plates).
// Sizes: nodes per axis, 0 for 16, at least 8.  get_Q [e/mm^3] and get_V [c] give the
// bunch's charge density and mean velocity at points [mm] (numbers or arrays).
%{
#include "spacecharge/SpaceCharge_Field.hh"
%}
// Element's own get_aperture is not wrapped; this class's (the pipe radius in m) is.
%rename("%s") SpaceCharge_Field_LongCylinder::get_aperture;
%ignore SpaceCharge_Field_Base;
%ignore TSpaceCharge_Field;
// Refused sizes and boundaries are ValueErrors.
%exception SpaceCharge_Field::SpaceCharge_Field HLV_GUARDED(, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)
%exception SpaceCharge_Field_LongCylinder::SpaceCharge_Field_LongCylinder HLV_GUARDED(, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)
%exception SpaceCharge_Field_HorizontalPlates::SpaceCharge_Field_HorizontalPlates HLV_GUARDED(, HLV_INVALID_ARGUMENT_IS_VALUE_ERROR)
HLV_ELEMENT_CLASS(SpaceCharge_Field)
HLV_ELEMENT_CLASS(SpaceCharge_Field_LongCylinder)
HLV_ELEMENT_CLASS(SpaceCharge_Field_HorizontalPlates)
%define HLV_FROZEN_FIELD_QUERIES
  double get_Q(double x, double y, double z) const;
  MatrixNd get_Q(const VectorNd &x, const VectorNd &y, const VectorNd &z) const;
  StaticVector<3> get_V(double x, double y, double z) const;
  MatrixNd get_V(const VectorNd &x, const VectorNd &y, const VectorNd &z) const;
  bool is_empty() const;
%enddef
%feature("notabstract") SpaceCharge_Field;
%feature("notabstract") SpaceCharge_Field_LongCylinder;
%feature("notabstract") SpaceCharge_Field_HorizontalPlates;
class SpaceCharge_Field : public GenericField {
public:
  SpaceCharge_Field();
  SpaceCharge_Field(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nslices = 1);
  HLV_FROZEN_FIELD_QUERIES
};
class SpaceCharge_Field_LongCylinder : public GenericField {
public:
  SpaceCharge_Field_LongCylinder();
  SpaceCharge_Field_LongCylinder(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nslices = 1);
  SpaceCharge_Field_LongCylinder(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nslices,
                                 double aperture);
  HLV_FROZEN_FIELD_QUERIES
  double get_aperture() const;
};
class SpaceCharge_Field_HorizontalPlates : public GenericField {
public:
  SpaceCharge_Field_HorizontalPlates();
  SpaceCharge_Field_HorizontalPlates(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nslices = 1);
  SpaceCharge_Field_HorizontalPlates(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nslices,
                                     double hgap);
  HLV_FROZEN_FIELD_QUERIES
  double get_hgap() const;
};
