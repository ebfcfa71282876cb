// Placements: the value class Frame.  Rotation and Vector3d have no Python class; they
// cross the boundary only as bare pointer objects.  Frames are made from numbers, and read
// back as (3, 1) arrays.
%{
#include "core/Frame.hh"
%}

// The constructors in the order of their prototypes in the overload message; the trial
// order follows from the argument types (objects before numbers).
struct Frame {
  Frame(double x, double y, double z, double a, double b, double c);
  Frame(double x, double y, double z, const Rotation &r);
  Frame(const Vector3d &o, double a, double b, double c);
  Frame(const Vector3d &o, const Rotation &r);
  Frame();
  Frame(const Vector3d &o);
  Frame(const Rotation &r);

  const StaticVector<3> &get_origin() const;
  StaticVector<3> get_nx() const;
  StaticVector<3> get_ny() const;
  StaticVector<3> get_nz() const;
};

// a *= b places b inside a; a /= b gives a as seen from b.  Both return a itself.
%extend Frame {
  Frame &__imul__(const Frame &b) { return *$self *= b; }
  Frame &__itruediv__(const Frame &b) { return *$self /= b; }
}
