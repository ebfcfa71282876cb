#pragma once
// A placement: an origin [mm] and a rotation.  A point p in the frame's own coordinates
// is at origin + R p in the enclosing coordinates.
#include "core/Rotation.hh"

struct Frame {
  StaticVector<3> origin;
  Rotation rotation;

  Frame() = default;
  explicit Frame(const Vector3d &o) : origin(o) {}
  explicit Frame(const Rotation &r) : rotation(r) {}
  Frame(const Vector3d &o, const Rotation &r) : origin(o), rotation(r) {}
  Frame(const Vector3d &o, double a, double b, double c) : origin(o), rotation(a, b, c) {}
  Frame(double x, double y, double z, double a, double b, double c)
    : origin(x, y, z), rotation(a, b, c) {}
  Frame(double x, double y, double z, const Rotation &r) : origin(x, y, z), rotation(r) {}

  // F1 = F1 F2: F2 is given in F1's coordinates.
  Frame &operator*=(const Frame &f2)
  {
    origin = origin + rotation * f2.origin;
    rotation = rotation * f2.rotation;
    return *this;
  }
  // F1 expressed relative to F2; undoes a composition: (F2 F) / F2 = F.
  Frame &operator/=(const Frame &f2)
  {
    origin = (origin - f2.origin) / f2.rotation;
    rotation = Rotation(f2.rotation.conj()) * rotation;
    return *this;
  }

  const StaticVector<3> &get_origin() const { return origin; }
  StaticVector<3> get_nx() const { return rotation * StaticVector<3>(1.0, 0.0, 0.0); }
  StaticVector<3> get_ny() const { return rotation * StaticVector<3>(0.0, 1.0, 0.0); }
  StaticVector<3> get_nz() const { return rotation * StaticVector<3>(0.0, 0.0, 1.0); }
};

inline Frame operator*(Frame f1, const Frame &f2) { return f1 *= f2; }

// A point given in enclosing coordinates, in the frame's local coordinates.
inline StaticVector<3> operator/(const StaticVector<3> &p, const Frame &f)
{
  return (p - f.origin) / f.rotation;
}
