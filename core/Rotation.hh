#pragma once
// Quaternions, rotations of 3-D space and directions given by two angles.
#include "core/StaticVector.hh"

#include <cmath>

struct Quaternion {
  double w = 1.0, x = 0.0, y = 0.0, z = 0.0;   // scalar part first

  constexpr Quaternion() = default;
  constexpr Quaternion(double w_, double x_, double y_, double z_) : w(w_), x(x_), y(y_), z(z_) {}
  constexpr Quaternion conj() const { return Quaternion(w, -x, -y, -z); }
  friend bool operator==(const Quaternion &, const Quaternion &) = default;
};

// Hamilton product p q.
inline Quaternion operator*(const Quaternion &p, const Quaternion &q)
{
  return Quaternion(p.w * q.w - (p.x * q.x + p.y * q.y + p.z * q.z),
                    p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y,
                    p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x,
                    p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w);
}

// A direction: polar angle theta from +z in [0, pi], azimuth phi from +x towards +y.
struct Axis {
  double theta = 0.0, phi = 0.0;

  constexpr Axis() = default;
  constexpr Axis(double theta_, double phi_) : theta(theta_), phi(phi_) {}
  explicit Axis(const StaticVector<3> &v)
  {
    const double r = norm(v);
    theta = r == 0.0 ? 0.0 : std::acos(v[2] / r);
    phi = std::atan2(v[1], v[0]);
  }
};

// A unit quaternion read as an active rotation; never renormalised.
struct Rotation : Quaternion {
  constexpr Rotation() = default;
  constexpr Rotation(const Quaternion &q) : Quaternion(q) {}

  // Rotation about z by a, after y by b, after x by c (fixed axes): q = qz(a) qy(b) qx(c).
  Rotation(double a, double b, double c)
  {
    const double ca = std::cos(a / 2), sa = std::sin(a / 2);
    const double cb = std::cos(b / 2), sb = std::sin(b / 2);
    const double cc = std::cos(c / 2), sc = std::sin(c / 2);
    w = cc * ca * cb + sc * sa * sb;
    x = sc * ca * cb - cc * sa * sb;
    y = cc * ca * sb + sc * sa * cb;
    z = cc * sa * cb - sc * ca * sb;
  }

  // The rotation that turns direction a1 into direction a2.
  Rotation(const Axis &a1, const Axis &a2)
  {
    const double st1 = std::sin(a1.theta), ct1 = std::cos(a1.theta);
    const double st2 = std::sin(a2.theta), ct2 = std::cos(a2.theta);
    const double sp1 = std::sin(a1.phi), cp1 = std::cos(a1.phi);
    const double sp2 = std::sin(a2.phi), cp2 = std::cos(a2.phi);
    const double nx = st1 * sp1 * ct2 - sp2 * ct1 * st2;
    const double ny = cp2 * ct1 * st2 - cp1 * st1 * ct2;
    const double nz = (cp1 * sp2 - sp1 * cp2) * st1 * st2;
    const double h = hypot3(nx, ny, nz);
    const double tn = h == 0.0 ? 0.0 : std::acos(nz / h);
    const double pn = std::atan2(ny, nx);
    StaticVector<3> n(std::sin(tn) * std::cos(pn), std::sin(tn) * std::sin(pn), std::cos(tn));
    const double t = norm(n);
    if (t == 0.0)
      return;  // identity
    n /= t;
    // For opposite directions the cross product is rounding noise, not perpendicular to
    // them, and a half turn about it misses the second direction: keep only the part of
    // the normal perpendicular to the first direction.
    const StaticVector<3> u1(st1 * cp1, st1 * sp1, ct1);
    const StaticVector<3> n_perp = n - dot(n, u1) * u1;
    const double t_perp = norm(n_perp);
    if (t_perp > 0.0)
      n = n_perp / t_perp;
    const double dphi = a2.phi - a1.phi;
    double cos_alpha = 0.5 * ((1 + std::cos(dphi)) * std::cos(a2.theta - a1.theta) +
                              (1 - std::cos(dphi)) * std::cos(a1.theta + a2.theta));
    // Rounding can push the cosine just outside [-1, 1]; the square roots below would
    // then make a NaN rotation.
    cos_alpha = std::clamp(cos_alpha, -1.0, 1.0);
    const double s = std::sqrt((1 - cos_alpha) / 2);
    w = std::sqrt((1 + cos_alpha) / 2);
    x = s * n[0];
    y = s * n[1];
    z = s * n[2];
  }

  // q v q*
  StaticVector<3> operator*(const StaticVector<3> &v) const
  {
    const Quaternion r = static_cast<const Quaternion &>(*this) * Quaternion(0.0, v[0], v[1], v[2]) * conj();
    return StaticVector<3>(r.x, r.y, r.z);
  }
};

inline Rotation operator*(const Rotation &p, const Rotation &q)
{
  return Rotation(static_cast<const Quaternion &>(p) * static_cast<const Quaternion &>(q));
}

// The inverse rotation applied to v: q* v q.
inline StaticVector<3> operator/(const StaticVector<3> &v, const Rotation &q)
{
  const Quaternion r = q.conj() * Quaternion(0.0, v[0], v[1], v[2]) * static_cast<const Quaternion &>(q);
  return StaticVector<3>(r.x, r.y, r.z);
}
